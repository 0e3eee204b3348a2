// The one way to race an operation against a time limit and, when there is
// one, a cancel token:
//
//   auto raced = co_await race_deadline(read_line(reader), 5s);
//   if (raced.end == RaceEnd::kTimedOut) throw Error("no line within 5s");
//   if (raced.settled.error) throw std::move(*raced.settled.error);
//
// The pitfalls of the awaitable `||` are dealt with here, once: a branch that
// throws never wins a race, so the operation's failure is settled into a
// value; `||` flattens variants, so the outcome is a struct; and the losers
// are cancelled and awaited before the race returns.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>

#include "base/async_error.h"
#include "base/cancel_token.h"

namespace drovar {

// What came first.
enum class RaceEnd {
  kSettled,    // the operation, with its value or its Error in `settled`
  kTimedOut,   // the time limit
  kCancelled,  // the cancel token
};

template <typename T>
struct DeadlineRace {
  RaceEnd end = RaceEnd::kSettled;
  Settled<T> settled;  // empty unless end == kSettled
};

// Awaits `operation` for at most `limit`, and no longer than `cancel` (when
// given) stays uncancelled. When the token is cancelled as the operation
// ends, either may win: callers to whom the token must win check it
// afterwards. A race cancelled from outside (it lost an enclosing race) ends
// at once with whichever outcome its aborted branches reach first; its caller
// is being cancelled too and must not act on it. The cancellation state is
// never reset here, so that the enclosing coroutine still sees it. Run the
// calling coroutine on a strand: on a multi-threaded executor without one, a
// loser's cancellation handler can be freed while still in use.
template <typename T>
boost::asio::awaitable<DeadlineRace<T>> race_deadline(boost::asio::awaitable<T> operation,
                                                      std::chrono::steady_clock::duration limit,
                                                      std::optional<CancelToken> cancel = {}) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  // The timer's own error matters to no one: it only ever fails as a loser.
  auto expiry = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (!cancel) {
    auto raced = co_await (settle(std::move(operation)) || std::move(expiry));
    if (raced.index() == 1) co_return DeadlineRace<T>{RaceEnd::kTimedOut, {}};
    co_return DeadlineRace<T>{RaceEnd::kSettled, std::move(std::get<0>(raced))};
  }
  auto raced = co_await (settle(std::move(operation)) || std::move(expiry) || cancel->wait());
  switch (raced.index()) {
    case 0:
      co_return DeadlineRace<T>{RaceEnd::kSettled, std::move(std::get<0>(raced))};
    case 1:
      co_return DeadlineRace<T>{RaceEnd::kTimedOut, {}};
    default:
      co_return DeadlineRace<T>{RaceEnd::kCancelled, {}};
  }
}

}  // namespace drovar
