// Riding out a run-control store that goes away for a while: a request that
// fails on its way, or that the store answers with "may be sent again", is
// sent again after a short, jittered pause, until the lease it serves may
// have run out. The decisions are pure functions; with_store_retry carries
// them out around one request.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "control/control_client.h"

namespace drovar {

using StoreClock = std::chrono::steady_clock;

// The pause before retry number `retry` (0 for the first): 100 ms, doubling
// up to 2 s, scaled into [half, whole] by `jitter` in [0, 1), so that the
// drivers that lost one database do not all come back in the same instant.
std::chrono::milliseconds store_retry_backoff(unsigned retry, double jitter);

// What to do after a request failed.
struct StoreRetryStep {
  bool retry = false;
  std::chrono::milliseconds pause{0};  // before sending again; never past the deadline
  bool unreachable = false;  // gave up on a retryable failure: the store stayed away too long
};
// A final failure is given up at once. A retryable one is sent again while
// the deadline has not passed (`remaining` > 0), the pause cut short so that
// the last try falls on the deadline; after that it is given up as
// unreachable.
StoreRetryStep next_store_retry(bool retryable, unsigned retry, std::chrono::milliseconds remaining,
                                double jitter);

// "run-control store unreachable for 30 s: {last_error}", the time being the
// lease TTL the store was given to come back ("1.5 s" for 1500 ms).
std::string store_unreachable_message(std::uint64_t ttl_ms, const std::string& last_error);

// How long a request may keep failing.
struct StoreDeadline {
  std::uint64_t ttl_ms = 30000;
  // The last successful renewal of the lease the request serves: the store
  // is given until that lease may have run out. Null for a request that
  // holds no lease: it is given a TTL from its own first failure.
  std::function<StoreClock::time_point()> last_renewal;
  // Called once when the request is given up as unreachable, with the
  // message it then throws.
  std::function<void(const Error&)> on_unreachable;
};

// The instant a request stops being retried.
StoreClock::time_point store_deadline(const StoreDeadline& deadline,
                                      StoreClock::time_point first_failure);

// A draw in [0, 1) for the jitter of the pauses, from a generator of the
// calling thread.
double store_retry_jitter();

// Sends `request()` (a callable returning a fresh awaitable<T> per call)
// until it answers, retrying as next_store_retry decides. Throws the request's
// own error when it is final, or the unreachable message (store_unreachable_message)
// when the store stayed away past the deadline.
template <typename T, typename Request>
boost::asio::awaitable<T> with_store_retry(Request request, StoreDeadline deadline) {
  std::optional<StoreClock::time_point> first_failure;
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  for (unsigned retry = 0;; ++retry) {
    std::optional<Error> failure;
    try {
      co_return co_await request();
    } catch (...) {
      failure = current_error();
    }
    auto now = StoreClock::now();
    if (!first_failure) first_failure = now;
    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(
        store_deadline(deadline, *first_failure) - now);
    StoreRetryStep step = next_store_retry(control_error_is_retryable(*failure), retry, remaining,
                                           store_retry_jitter());
    if (step.unreachable) {
      Error lost(store_unreachable_message(deadline.ttl_ms, failure->render()));
      if (deadline.on_unreachable) deadline.on_unreachable(lost);
      throw lost;
    }
    if (!step.retry) throw *failure;
    pause.expires_after(step.pause);
    co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

}  // namespace drovar
