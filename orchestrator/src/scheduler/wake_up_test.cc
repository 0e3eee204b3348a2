#include "scheduler/wake_up.h"

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace drovar {
namespace {
namespace asio = boost::asio;

bool ready(std::future<void>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

TEST(WakeUp, SignalSentBeforeTheWaitIsKept) {
  asio::io_context io;
  WakeUp wake_up;
  WakeUp::Waiter waiter(wake_up, io.get_executor());
  wake_up.notify_all();
  auto woken = asio::co_spawn(io, waiter.wait(), asio::use_future);
  io.poll();
  EXPECT_TRUE(ready(woken));
}

TEST(WakeUp, NotifyWakesEveryRegisteredWaiterAndNoLaterOne) {
  asio::io_context io;
  WakeUp wake_up;
  WakeUp::Waiter a(wake_up, io.get_executor());
  WakeUp::Waiter b(wake_up, io.get_executor());
  auto a_woken = asio::co_spawn(io, a.wait(), asio::use_future);
  auto b_woken = asio::co_spawn(io, b.wait(), asio::use_future);
  io.poll();
  EXPECT_FALSE(ready(a_woken));

  // A signaller reaches its own waiter only.
  a.signaller()();
  io.poll();
  EXPECT_TRUE(ready(a_woken));
  EXPECT_FALSE(ready(b_woken));

  wake_up.notify_all();
  WakeUp::Waiter late(wake_up, io.get_executor());
  auto late_woken = asio::co_spawn(io, late.wait(), asio::use_future);
  io.poll();
  EXPECT_TRUE(ready(b_woken));
  EXPECT_FALSE(ready(late_woken));
  late.signaller()();
  io.poll();
  EXPECT_TRUE(ready(late_woken));
}

}  // namespace
}  // namespace drovar
