// Decides on which worker slot each task runs.
//
// One scheduler per run, shared by the driver loop, every task run, the
// driver's job-control actor and the observer. For every slot it keeps the
// number of tasks placed on it (its load), its infrastructure failures in a row
// since its last success, and whether it is quarantined. Slots are numbered by
// their flat index, their position in the slot list.
//
// Placement is least-loaded over healthy slots (ties go to the lower index),
// or pinned to one slot in sticky mode. A slot is quarantined, for good, after
// `threshold` failures in a row or when forced (its actor died); placement
// fails fast once no healthy slot is left.
//
// Every counter is an atomic and nothing on the placement path takes a lock:
// task runs place and release from many threads at once, and a slot's load
// never exceeds the per-slot capacity. Waiting placements are woken on every
// release and quarantine and then re-check.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/cancel_token.h"
#include "scheduler/wake_up.h"

namespace drovar {

class SlotScheduler : public std::enable_shared_from_this<SlotScheduler> {
  struct ConstructionKey {
    explicit ConstructionKey() = default;
  };

 public:
  // max(slots, 1) slots, all idle and healthy; each holds at most
  // max(per_slot_capacity, 1) tasks; max(threshold, 1) failures in a row
  // quarantine a slot. The run command uses create(number of slots, 1).
  static std::shared_ptr<SlotScheduler> create(std::size_t slots, std::uint64_t per_slot_capacity,
                                               std::uint64_t threshold = 3);
  // For create() alone; the scheduler must be owned by a shared_ptr because
  // slot guards and waiting placements keep it alive.
  SlotScheduler(ConstructionKey, std::size_t slots, std::uint64_t per_slot_capacity,
                std::uint64_t threshold);

  std::size_t slot_count() const { return loads_.size(); }
  // Slots not quarantined.
  std::uint64_t healthy_count() const;
  // How many tasks may run at once: healthy count × per-slot capacity,
  // saturating at the largest 64-bit value; never 0, so that a run whose every
  // slot is quarantined still admits one task, which then fails fast.
  std::uint64_t capacity() const;

  // Takes one unit of load on the least-loaded healthy slot below capacity
  // (lowest index on ties) and returns it, or nothing when none is eligible.
  // The caller owes a release().
  std::optional<std::size_t> try_acquire_least_loaded();
  // Takes one unit of load on `slot`; false when it is out of range,
  // quarantined or full. The caller owes a release() on success.
  bool try_acquire(std::size_t slot);
  // Gives back one unit of load and wakes every waiting placement. A slot
  // with no load is left at 0 (and a warning logged) rather than wrapped round,
  // which would make it look full forever. Out-of-range slots are ignored.
  void release(std::size_t slot);

  // One more failure in a row; reaching the threshold quarantines the slot,
  // announced once: warning "quarantining slot after consecutive infra failures"
  // with `slot` and `failures`, and every waiting placement is woken.
  void record_infra_failure(std::size_t slot);
  // Restarts the slot's count of failures in a row. Never lifts a quarantine.
  void record_success(std::size_t slot);
  // Quarantines the slot now (its actor died). The first quarantine of a slot,
  // by failures or by force, is the only one announced: warning
  // "quarantining slot (forced)" with `slot`, and waiting placements are woken.
  void force_quarantine(std::size_t slot);
  // True for a quarantined slot and for any index out of range.
  bool is_quarantined(std::size_t slot) const;

  // The load of every slot, in slot order. Each value is read on its own, so
  // the snapshot is not one instant when placements run concurrently.
  std::vector<std::uint64_t> loads_snapshot() const;

  // Placements registered to wait for a slot right now.
  std::size_t waiting_placements() const { return wake_up_.waiter_count(); }

  // One unit of load on one slot, given back exactly once: by release() or
  // when the guard is dropped. Movable, not copyable; not thread-safe itself.
  class SlotGuard {
   public:
    // Holds nothing; exists so that a Placement can be default-constructed,
    // which asio needs to hand the result of a spawned placement around.
    SlotGuard() = default;
    SlotGuard(SlotGuard&& other) noexcept;
    SlotGuard& operator=(SlotGuard&& other) noexcept;
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;
    ~SlotGuard();

    std::size_t slot() const { return slot_; }
    // Releases the slot; later calls (and the destructor) do nothing.
    void release();

   private:
    friend class SlotScheduler;
    SlotGuard(std::shared_ptr<SlotScheduler> scheduler, std::size_t slot)
        : scheduler_(std::move(scheduler)), slot_(slot) {}

    // Null once released or moved from.
    std::shared_ptr<SlotScheduler> scheduler_;
    std::size_t slot_ = 0;
  };

  struct Placed {
    SlotGuard guard;
  };
  // The job token was cancelled; checked before anything else, every time.
  struct PlacementCancelled {};
  // No sticky slot was given and every slot is quarantined.
  struct AllQuarantined {};
  // The sticky slot is quarantined (or out of range); no other slot is tried.
  struct StickyQuarantined {
    std::size_t slot;
  };
  using Placement = std::variant<Placed, PlacementCancelled, AllQuarantined, StickyQuarantined>;

  // Places a task, waiting for a release or quarantine as long as needed.
  // With `sticky`, only that slot is ever used, however idle the others are:
  // the task may still be running there. Without, the least-loaded healthy
  // slot; when no healthy slot is left the error "all slots quarantined;
  // placement fail-fast" is logged and AllQuarantined returned. Cancelling
  // `job` ends the wait with PlacementCancelled, even when a slot came free at
  // the same moment. Safe from any number of threads at once.
  boost::asio::awaitable<Placement> place(std::optional<std::size_t> sticky, CancelToken job);

 private:
  static boost::asio::awaitable<Placement> place_on(std::shared_ptr<SlotScheduler> self,
                                                    std::optional<std::size_t> sticky,
                                                    CancelToken job);
  // One placement attempt; nothing when the placement has to wait.
  std::optional<Placement> attempt(std::optional<std::size_t> sticky);
  // Sets the quarantine flag; true for the one caller that set it first.
  bool quarantine_first_time(std::size_t slot);

  std::vector<std::atomic<std::uint64_t>> loads_;
  std::vector<std::atomic<std::uint64_t>> failures_;
  std::vector<std::atomic<bool>> quarantined_;
  const std::uint64_t per_slot_capacity_;
  const std::uint64_t threshold_;
  WakeUp wake_up_;
};

}  // namespace drovar
