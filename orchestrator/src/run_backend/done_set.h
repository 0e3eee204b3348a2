// The driver's done set: task ids that are not dispatched (again) in this run.
// Shared between the driver loop, which inserts every id it dispatches, and the
// sink writer, which takes out the ids whose result could not be made durable.
#pragma once

#include <mutex>
#include <string>

#include "sink/ledger.h"

namespace drovar {

class DoneSet {
 public:
  DoneSet() = default;
  explicit DoneSet(TaskIdSet ids) : ids_(std::move(ids)) {}

  // True when `id` was not there yet.
  bool insert(const std::string& id) {
    std::lock_guard lock(mutex_);
    return ids_.insert(id);
  }
  void erase(const std::string& id) {
    std::lock_guard lock(mutex_);
    ids_.erase(id);
  }
  bool contains(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return ids_.contains(id);
  }
  TaskIdSet snapshot() const {
    std::lock_guard lock(mutex_);
    return ids_;
  }
  void replace(TaskIdSet ids) {
    std::lock_guard lock(mutex_);
    ids_ = std::move(ids);
  }

 private:
  mutable std::mutex mutex_;
  TaskIdSet ids_;
};

}  // namespace drovar
