#include "base/blocking_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"

namespace drovar {
namespace {
namespace asio = boost::asio;
using std::chrono::seconds;

// Runs `body` as a coroutine on a single-threaded io_context driven by this
// thread, and returns its value; fails loudly instead of hanging.
template <typename T>
T run_on_io(asio::io_context& io, asio::awaitable<T> body) {
  auto done = asio::co_spawn(io, std::move(body), asio::use_future);
  io.run_for(seconds(20));
  if (done.wait_for(seconds(0)) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish";
    std::abort();
  }
  return done.get();
}

TEST(BlockingPool, WorkRunsOffTheRuntimeThreadAndResumesOnIt) {
  BlockingPool pool;
  asio::io_context io;
  auto io_thread = std::this_thread::get_id();
  auto threads = run_on_io(io, [&]() -> asio::awaitable<std::pair<std::thread::id, bool>> {
    auto worker = co_await pool.run([] { return std::this_thread::get_id(); });
    co_return std::pair{worker, std::this_thread::get_id() == io_thread};
  }());
  EXPECT_NE(threads.first, io_thread);
  EXPECT_TRUE(threads.second) << "the coroutine must resume on its own executor";
}

TEST(BlockingPool, ValuesAndFailuresReachTheCaller) {
  BlockingPool pool;
  asio::io_context io;
  auto outcome = run_on_io(io, [&]() -> asio::awaitable<std::string> {
    // A move-only value crosses.
    auto owned = co_await pool.run([] { return std::make_unique<int>(7); });
    int ran = 0;
    co_await pool.run([&] { ran = *owned; });
    try {
      co_await pool.run([]() -> int { throw Error("disk on fire").with_context("write /x"); });
    } catch (const Error& e) {
      co_return std::to_string(ran) + " " + e.render();
    }
    co_return "no failure";
  }());
  EXPECT_EQ(outcome, "7 write /x: disk on fire");
}

// A pool thread blocked on the disk must not stop the runtime: here the work
// waits for something only the runtime's thread can deliver.
TEST(BlockingPool, BlockedWorkDoesNotStallTheRuntime) {
  BlockingPool pool;
  asio::io_context io;
  std::promise<int> from_runtime;
  auto got = from_runtime.get_future();
  asio::post(io, [&] { from_runtime.set_value(42); });
  int value = run_on_io(io, [&]() -> asio::awaitable<int> {
    co_return co_await pool.run([&] {
      if (got.wait_for(seconds(10)) != std::future_status::ready) return -1;
      return got.get();
    });
  }());
  EXPECT_EQ(value, 42);
}

}  // namespace
}  // namespace drovar
