#include "worker/idempotency_cache.h"

namespace drovar {

std::string idempotency_key(const std::string& task_id, std::uint64_t lease_epoch) {
  return task_id + "@" + std::to_string(lease_epoch);
}

std::optional<TaskResult> IdempotencyCache::lookup(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = results_.find(key);
  if (it == results_.end()) return std::nullopt;
  return it->second;
}

void IdempotencyCache::store(const std::string& key, const TaskResult& result) {
  if (result.cancelled) return;
  std::lock_guard lock(mu_);
  if (auto it = results_.find(key); it != results_.end()) {
    it->second = result;
    return;
  }
  while (!order_.empty() && order_.size() >= capacity_) {
    results_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  results_.emplace(key, result);
}

std::size_t IdempotencyCache::size() const {
  std::lock_guard lock(mu_);
  return results_.size();
}

}  // namespace drovar
