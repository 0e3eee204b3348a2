#include "worker/idempotency_cache.h"

#include <algorithm>

namespace drovar {

std::string idempotency_key(const std::string& task_id, std::uint64_t lease_epoch) {
  return task_id + "@" + std::to_string(lease_epoch);
}

std::optional<std::string> IdempotencyCache::lookup(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = texts_.find(key);
  if (it == texts_.end()) return std::nullopt;
  return it->second;
}

void IdempotencyCache::store(const std::string& key, const TaskResult& result, std::string text) {
  if (result.cancelled) return;
  std::size_t entry_bytes = key.size() + text.size();
  std::lock_guard lock(mu_);
  if (entry_bytes > max_bytes_) {
    erase(key);
    return;
  }
  if (auto it = texts_.find(key); it != texts_.end()) {
    bytes_ = bytes_ - it->second.size() + text.size();
    it->second = std::move(text);
  } else {
    order_.push_back(key);
    texts_.emplace(key, std::move(text));
    bytes_ += entry_bytes;
  }
  // The oldest entries go, never the one just stored: it fits the byte
  // bound on its own, and a replaced key keeps its place.
  auto it = order_.begin();
  while ((order_.size() > capacity_ || bytes_ > max_bytes_) && it != order_.end()) {
    if (*it == key) {
      ++it;
      continue;
    }
    auto held = texts_.find(*it);
    bytes_ -= it->size() + held->second.size();
    texts_.erase(held);
    it = order_.erase(it);
  }
}

void IdempotencyCache::erase(const std::string& key) {
  auto it = texts_.find(key);
  if (it == texts_.end()) return;
  bytes_ -= key.size() + it->second.size();
  texts_.erase(it);
  order_.erase(std::find(order_.begin(), order_.end(), key));
}

std::size_t IdempotencyCache::size() const {
  std::lock_guard lock(mu_);
  return texts_.size();
}

std::size_t IdempotencyCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace drovar
