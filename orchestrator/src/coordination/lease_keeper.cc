#include "coordination/lease_keeper.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

#include "base/async_error.h"
#include "base/error.h"
#include "base/log.h"
#include "coordination/coordination_logic.h"

namespace drovar {
namespace {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

const log::Target kLog("tressel_drovar::coordination");

}  // namespace

asio::awaitable<void> keep_lease(std::shared_ptr<RunControl> control, KeptLease lease,
                                 CancelToken handle, std::shared_ptr<LeaseLife> life,
                                 std::function<void(const Error&)> on_store_lost) {
  auto ex = co_await asio::this_coro::executor;
  if (!life) life = std::make_shared<LeaseLife>();
  const auto interval = lease_renewal_interval(lease.ttl_ms);
  const auto ttl = std::chrono::milliseconds(lease.ttl_ms);
  auto last_renewal = Clock::now();
  life->renewed(last_renewal);
  auto next_tick = last_renewal + interval;
  unsigned failures = 0;  // in a row, since the last renewal
  std::string last_failure = "lease renewal got no answer";  // the latest, for the give-up
  asio::steady_timer tick(ex);
  asio::steady_timer deadline(ex);
  while (!handle.is_cancelled()) {
    tick.expires_at(next_tick);
    co_await (tick.async_wait(asio::as_tuple(asio::use_awaitable)) || handle.wait());
    if (handle.is_cancelled()) co_return;
    auto now = Clock::now();
    // A late wake-up (a busy runtime) skips the ticks it missed instead of
    // renewing several times in a row.
    while (next_tick <= now) next_tick += interval;

    RenewalEvent event = RenewalEvent::kDeadlinePassed;
    std::optional<Error> error;
    {
      // A wake-up past the lease's end (a process that was paused, a
      // runtime stalled) still asks: only the store knows whether the lease
      // is still ours or was taken over, and this process's own sleep says
      // nothing about the store. That renewal gets a TTL of its own.
      deadline.expires_at(now < last_renewal + ttl ? last_renewal + ttl : now + ttl);
      auto raced =
          co_await (settle(control->renew_lease(lease.run_id, lease.epoch, lease.owner,
                                                lease.ttl_ms)) ||
                    deadline.async_wait(asio::as_tuple(asio::use_awaitable)) || handle.wait());
      if (handle.is_cancelled()) co_return;
      if (raced.index() == 0) {
        auto& renewal = std::get<0>(raced);
        event = renewal.error ? RenewalEvent::kFailed
                              : (*renewal.value ? RenewalEvent::kRenewed : RenewalEvent::kRefused);
        if (renewal.error) {
          error = *renewal.error;
          last_failure = error->render();
        }
      }
    }
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_renewal);
    KeeperStep step =
        next_keeper_step(event, static_cast<std::uint64_t>(since.count()), lease.ttl_ms);
    if (event == RenewalEvent::kRenewed) {
      last_renewal = Clock::now();
      life->renewed(last_renewal);
      failures = 0;
    }
    if (step.warning != nullptr) {
      if (error) {
        kLog.warn(step.warning, {{"run_id", lease.run_id},
                                 {"lease_epoch", lease.epoch},
                                 {"error", error->render()}});
      } else {
        kLog.warn(step.warning, {{"run_id", lease.run_id}, {"lease_epoch", lease.epoch}});
      }
    }
    if (step.store_lost) {
      Error lost(store_unreachable_message(lease.ttl_ms, last_failure));
      life->lose_store(lost);
      if (on_store_lost) on_store_lost(lost);
    }
    if (step.cancel_run) handle.cancel();
    if (!step.keep_renewing) co_return;
    if (event == RenewalEvent::kFailed && error && control_error_is_retryable(*error)) {
      // The store may be back in a moment: try again soon rather than a
      // third of a TTL later, but never past the lease's end.
      StoreRetryStep retry = next_store_retry(
          true, failures++,
          std::chrono::ceil<std::chrono::milliseconds>(last_renewal + ttl - Clock::now()),
          store_retry_jitter());
      if (retry.retry) next_tick = std::min(next_tick, Clock::now() + retry.pause);
    }
  }
}

}  // namespace drovar
