// The results a slot has already produced, keyed by "{task_id}@{lease_epoch}",
// so that a re-ask after a lost reply is answered without running the task
// again. First in, first out, 4096 entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "plan/task.h"

namespace drovar {

inline constexpr std::size_t kIdempotencyCacheCapacity = 4096;

std::string idempotency_key(const std::string& task_id, std::uint64_t lease_epoch);

class IdempotencyCache {
 public:
  explicit IdempotencyCache(std::size_t capacity = kIdempotencyCacheCapacity)
      : capacity_(capacity) {}

  std::optional<TaskResult> lookup(const std::string& key) const;
  // Cancelled results are never kept: the same dispatch asked again must run.
  // A key already present keeps its place in the order.
  void store(const std::string& key, const TaskResult& result);
  std::size_t size() const;

 private:
  std::size_t capacity_;
  mutable std::mutex mu_;  // held for one lookup or one insert
  std::map<std::string, TaskResult> results_;
  std::deque<std::string> order_;
};

}  // namespace drovar
