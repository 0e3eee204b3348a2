// The results a slot has already produced, keyed by "{task_id}@{lease_epoch}",
// so that a re-ask after a lost reply is answered without running the task
// again. Each result is kept as the JSON text the slot replied with, first in,
// first out, bounded both by count (4096) and by bytes (8 MiB): results can
// be large, and a slot holds its cache for as long as it lives.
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
inline constexpr std::size_t kIdempotencyCacheBytes = std::size_t{8} << 20;

std::string idempotency_key(const std::string& task_id, std::uint64_t lease_epoch);

class IdempotencyCache {
 public:
  explicit IdempotencyCache(std::size_t capacity = kIdempotencyCacheCapacity,
                            std::size_t max_bytes = kIdempotencyCacheBytes)
      : capacity_(capacity), max_bytes_(max_bytes) {}

  // The text stored under `key`, or nothing.
  std::optional<std::string> lookup(const std::string& key) const;
  // Keeps `text`, the JSON text of `result`, under `key`. Cancelled results
  // are never kept: the same dispatch asked again must run. A key already
  // present keeps its place in the order. The oldest entries go until the new
  // one fits both bounds; a text larger than the byte bound on its own is not
  // kept (and drops what the key held before), so a re-ask runs the task again.
  void store(const std::string& key, const TaskResult& result, std::string text);
  std::size_t size() const;
  // Bytes held: every kept text and its key.
  std::size_t bytes() const;

 private:
  void erase(const std::string& key);  // with mu_ held

  std::size_t capacity_;
  std::size_t max_bytes_;
  mutable std::mutex mu_;  // held for one lookup or one insert
  std::map<std::string, std::string> texts_;
  std::deque<std::string> order_;
  std::size_t bytes_ = 0;
};

}  // namespace drovar
