#include "base/deadline_race.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace drovar {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// An operation that takes `delay`, then returns 7 or throws "boom".
asio::awaitable<int> after(std::chrono::milliseconds delay, bool fail) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  if (fail) throw Error("boom");
  co_return 7;
}

asio::awaitable<void> cancel_after(CancelToken token, std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  token.cancel();
}

TEST(RaceDeadline, WhicheverComesFirstEndsTheRace) {
  struct Case {
    const char* name;
    std::chrono::milliseconds operation;
    bool fail;
    std::chrono::milliseconds limit;
    std::optional<std::chrono::milliseconds> cancel_at;  // no token without it
    RaceEnd end;
    std::optional<int> value;
    const char* error;
  };
  const Case cases[] = {
      {"value first", 0ms, false, 5s, std::nullopt, RaceEnd::kSettled, 7, nullptr},
      {"failure first is a value, not a lost branch", 0ms, true, 5s, std::nullopt,
       RaceEnd::kSettled, std::nullopt, "boom"},
      {"limit first", 5s, false, 10ms, std::nullopt, RaceEnd::kTimedOut, std::nullopt, nullptr},
      {"token first", 5s, false, 5s, 10ms, RaceEnd::kCancelled, std::nullopt, nullptr},
      {"value before token", 0ms, false, 5s, 5s, RaceEnd::kSettled, 7, nullptr},
      {"limit before token", 5s, false, 10ms, 5s, RaceEnd::kTimedOut, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    std::optional<CancelToken> token;
    if (c.cancel_at) {
      token.emplace();
      asio::co_spawn(io, cancel_after(*token, *c.cancel_at), asio::detached);
    }
    auto raced = asio::co_spawn(io, race_deadline(after(c.operation, c.fail), c.limit, token),
                                asio::use_future);
    // The losers are cancelled, not waited out: the race ends long before
    // the slower of its timers would.
    auto give_up = std::chrono::steady_clock::now() + 3s;
    while (raced.wait_for(0s) != std::future_status::ready &&
           std::chrono::steady_clock::now() < give_up) {
      io.run_one_for(100ms);
    }
    ASSERT_EQ(raced.wait_for(0s), std::future_status::ready);
    DeadlineRace<int> outcome = raced.get();
    EXPECT_EQ(outcome.end, c.end);
    EXPECT_EQ(outcome.settled.value, c.value);
    if (c.error) {
      ASSERT_TRUE(outcome.settled.error);
      EXPECT_EQ(outcome.settled.error->render(), c.error);
    } else {
      EXPECT_FALSE(outcome.settled.error);
    }
  }
}

}  // namespace
}  // namespace drovar
