#include "base/cancel_token.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace drovar {
namespace {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

TEST(CancelToken, CancelIsIdempotentAndReachesChildrenNotParents) {
  CancelToken parent;
  CancelToken child = parent.child();
  CancelToken grandchild = child.child();
  CancelToken sibling = parent.child();
  sibling.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  int calls = 0;
  auto reg = grandchild.on_cancel([&] { ++calls; });
  parent.cancel();
  parent.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(parent.child().is_cancelled());
}

TEST(CancelToken, DroppedRegistrationIsNotCalled) {
  CancelToken t;
  bool called = false;
  { auto reg = t.on_cancel([&] { called = true; }); }
  t.cancel();
  EXPECT_FALSE(called);
}

TEST(CancelToken, WaitWakesOnCancelFromAnotherThread) {
  asio::thread_pool pool(2);
  for (int i = 0; i < 200; ++i) {
    CancelToken t;
    auto done = asio::co_spawn(pool, t.wait(), asio::use_future);
    std::thread canceller([t] { t.cancel(); });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    canceller.join();
  }
}

TEST(CancelToken, WaitLosesARaceWithoutBeingCancelled) {
  asio::io_context io;
  CancelToken t;
  bool timer_won = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        auto r = co_await (t.wait() || timer.async_wait(asio::use_awaitable));
        timer_won = r.index() == 1;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(timer_won);
  EXPECT_FALSE(t.is_cancelled());
}

}  // namespace
}  // namespace drovar
