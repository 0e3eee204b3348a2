// The lease keeper: one background task per Run while its lease is held,
// renewing the lease in the run-control store and cancelling the Run when the
// lease is lost.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/cancel_token.h"
#include "control/control_client.h"
#include "coordination/store_retry.h"

namespace drovar {

struct KeptLease {
  std::string run_id;
  std::uint64_t epoch = 0;
  std::string owner;
  std::uint64_t ttl_ms = 30000;
};

// What a keeper tells the others about its lease while it runs. Shared with
// the Run coordinator, which gives a commit of the Run as long as the lease
// may still be live to reach the store, and no longer.
class LeaseLife {
 public:
  LeaseLife() : last_renewal_(StoreClock::now().time_since_epoch().count()) {}

  // The last successful renewal, or the keeper's start before the first.
  StoreClock::time_point last_renewal() const {
    return StoreClock::time_point(StoreClock::duration(last_renewal_.load()));
  }
  void renewed(StoreClock::time_point at) { last_renewal_.store(at.time_since_epoch().count()); }

  // The error the keeper gave up with because the store stayed away for a
  // whole TTL (empty while it has not): the Run was cancelled for the store's
  // sake, not the task's.
  std::optional<Error> store_lost() const {
    std::lock_guard lock(mutex_);
    return store_lost_;
  }
  void lose_store(Error error) {
    std::lock_guard lock(mutex_);
    if (!store_lost_) store_lost_ = std::move(error);
  }

 private:
  std::atomic<StoreClock::rep> last_renewal_;
  mutable std::mutex mutex_;
  std::optional<Error> store_lost_;
};

// Renews every lease_renewal_interval(ttl): the first tick one interval after
// the start, missed ticks skipped rather than bunched, each request bounded by
// the last successful renewal + TTL. A renewal that fails on its way (see
// control_error_is_retryable) is sent again after a short jittered pause
// rather than at the next tick. Returns, without a message, once `handle` is
// cancelled (the Run's result was handled, or the job was cancelled).
// When the lease is lost (refused, expired, or failing for a whole TTL) it
// warns, cancels `handle` and returns; when the store stayed away for that
// TTL it first records "run-control store unreachable for …" in `life` and
// hands it to `on_store_lost`. Run it on a strand: it races awaitables.
boost::asio::awaitable<void> keep_lease(
    std::shared_ptr<RunControl> control, KeptLease lease, CancelToken handle,
    std::shared_ptr<LeaseLife> life = nullptr,
    std::function<void(const Error&)> on_store_lost = nullptr);

}  // namespace drovar
