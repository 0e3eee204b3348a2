#include "scheduler/slot_scheduler.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/log.h"

namespace drovar {
namespace asio = boost::asio;
namespace {

constexpr log::Target kLog("tressel_drovar::scheduler");

}  // namespace

std::shared_ptr<SlotScheduler> SlotScheduler::create(std::size_t slots,
                                                     std::uint64_t per_slot_capacity,
                                                     std::uint64_t threshold) {
  return std::make_shared<SlotScheduler>(ConstructionKey{}, slots, per_slot_capacity, threshold);
}

SlotScheduler::SlotScheduler(ConstructionKey, std::size_t slots, std::uint64_t per_slot_capacity,
                             std::uint64_t threshold)
    : loads_(std::max<std::size_t>(slots, 1)),
      failures_(std::max<std::size_t>(slots, 1)),
      quarantined_(std::max<std::size_t>(slots, 1)),
      per_slot_capacity_(std::max<std::uint64_t>(per_slot_capacity, 1)),
      threshold_(std::max<std::uint64_t>(threshold, 1)) {}

std::uint64_t SlotScheduler::healthy_count() const {
  std::uint64_t healthy = 0;
  for (const auto& flag : quarantined_) {
    if (!flag.load(std::memory_order_acquire)) ++healthy;
  }
  return healthy;
}

std::uint64_t SlotScheduler::capacity() const {
  std::uint64_t healthy = healthy_count();
  if (healthy == 0) return 1;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (healthy > kMax / per_slot_capacity_) return kMax;
  return healthy * per_slot_capacity_;
}

std::optional<std::size_t> SlotScheduler::try_acquire_least_loaded() {
  for (;;) {
    std::optional<std::size_t> best;
    std::uint64_t best_load = 0;
    for (std::size_t slot = 0; slot < loads_.size(); ++slot) {
      if (quarantined_[slot].load(std::memory_order_acquire)) continue;
      std::uint64_t load = loads_[slot].load();
      if (load >= per_slot_capacity_) continue;
      if (!best || load < best_load) {
        best = slot;
        best_load = load;
      }
    }
    if (!best) return std::nullopt;
    // Another placement may have taken or released load since the scan; then
    // the choice may no longer be the least loaded, so scan again.
    if (loads_[*best].compare_exchange_strong(best_load, best_load + 1)) return best;
  }
}

bool SlotScheduler::try_acquire(std::size_t slot) {
  if (is_quarantined(slot)) return false;
  std::uint64_t load = loads_[slot].load();
  for (;;) {
    if (load >= per_slot_capacity_) return false;
    // On failure `load` is refreshed with the current value.
    if (loads_[slot].compare_exchange_weak(load, load + 1)) return true;
  }
}

void SlotScheduler::release(std::size_t slot) {
  if (slot >= loads_.size()) return;
  std::uint64_t load = loads_[slot].load();
  do {
    if (load == 0) {
      kLog.warn("release of a slot that holds no task ignored", {{"slot", slot}});
      return;
    }
  } while (!loads_[slot].compare_exchange_weak(load, load - 1));
  wake_up_.notify_all();
}

void SlotScheduler::record_infra_failure(std::size_t slot) {
  if (slot >= failures_.size()) return;
  std::uint64_t failures = failures_[slot].fetch_add(1) + 1;
  if (failures >= threshold_ && quarantine_first_time(slot)) {
    kLog.warn("quarantining slot after consecutive infra failures",
              {{"slot", slot}, {"failures", failures}});
    wake_up_.notify_all();
  }
}

void SlotScheduler::record_success(std::size_t slot) {
  if (slot < failures_.size()) failures_[slot].store(0);
}

void SlotScheduler::force_quarantine(std::size_t slot) {
  if (slot >= quarantined_.size() || !quarantine_first_time(slot)) return;
  kLog.warn("quarantining slot (forced)", {{"slot", slot}});
  wake_up_.notify_all();
}

bool SlotScheduler::quarantine_first_time(std::size_t slot) {
  // One atomic exchange, so that of concurrent failures and forced quarantines
  // exactly one announces the slot and wakes the waiters.
  return !quarantined_[slot].exchange(true);
}

bool SlotScheduler::is_quarantined(std::size_t slot) const {
  return slot >= quarantined_.size() || quarantined_[slot].load(std::memory_order_acquire);
}

std::vector<std::uint64_t> SlotScheduler::loads_snapshot() const {
  std::vector<std::uint64_t> loads;
  loads.reserve(loads_.size());
  for (const auto& load : loads_) loads.push_back(load.load());
  return loads;
}

asio::awaitable<SlotScheduler::Placement> SlotScheduler::place(std::optional<std::size_t> sticky,
                                                               CancelToken job) {
  // The coroutine owns a reference, so the scheduler outlives a placement
  // whose caller dropped its own.
  return place_on(shared_from_this(), sticky, std::move(job));
}

asio::awaitable<SlotScheduler::Placement> SlotScheduler::place_on(
    std::shared_ptr<SlotScheduler> self, std::optional<std::size_t> sticky, CancelToken job) {
  if (job.is_cancelled()) co_return PlacementCancelled{};
  // Most placements succeed at once and never touch the waiter list.
  if (auto placement = self->attempt(sticky)) co_return std::move(*placement);

  // Registered before the next attempt, so a release or quarantine landing
  // between a failed attempt and the wait still wakes this placement; the
  // token signals the same waiter, so one wait covers both.
  WakeUp::Waiter waiter(self->wake_up_, co_await asio::this_coro::executor);
  CancelToken::Registration on_cancel = job.on_cancel(waiter.signaller());
  for (;;) {
    if (job.is_cancelled()) co_return PlacementCancelled{};
    if (auto placement = self->attempt(sticky)) co_return std::move(*placement);
    co_await waiter.wait();
  }
}

std::optional<SlotScheduler::Placement> SlotScheduler::attempt(std::optional<std::size_t> sticky) {
  if (sticky) {
    if (is_quarantined(*sticky)) return StickyQuarantined{*sticky};
    if (try_acquire(*sticky)) return Placed{SlotGuard(shared_from_this(), *sticky)};
    return std::nullopt;
  }
  if (auto slot = try_acquire_least_loaded()) return Placed{SlotGuard(shared_from_this(), *slot)};
  if (healthy_count() == 0) {
    kLog.error("all slots quarantined; placement fail-fast");
    return AllQuarantined{};
  }
  return std::nullopt;
}

SlotScheduler::SlotGuard::SlotGuard(SlotGuard&& other) noexcept
    : scheduler_(std::move(other.scheduler_)), slot_(other.slot_) {}

SlotScheduler::SlotGuard& SlotScheduler::SlotGuard::operator=(SlotGuard&& other) noexcept {
  if (this != &other) {
    release();
    scheduler_ = std::move(other.scheduler_);
    slot_ = other.slot_;
  }
  return *this;
}

SlotScheduler::SlotGuard::~SlotGuard() { release(); }

void SlotScheduler::SlotGuard::release() {
  if (auto scheduler = std::move(scheduler_)) scheduler->release(slot_);
}

}  // namespace drovar
