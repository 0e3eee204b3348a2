#include "job_control/interrupt_watcher.h"

#include <signal.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace drovar {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Two pool threads, like the real runtime, so the watcher's strand matters.
class InterruptWatcherTest : public ::testing::Test {
 protected:
  InterruptWatcherTest() : work_(asio::make_work_guard(io_)) {
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }
  ~InterruptWatcherTest() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Waits (bounded) until the watcher has released its signals.
  void stop_and_wait(InterruptWatcher& watcher) {
    auto done = asio::co_spawn(io_, watcher.stop(), asio::use_future);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  }

  static bool default_disposition(int signo) {
    struct sigaction current {};
    sigaction(signo, nullptr, &current);
    return current.sa_handler == SIG_DFL;
  }

  // Polls `condition` for up to five seconds.
  template <typename F>
  static bool eventually(F condition) {
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
      if (condition()) return true;
    }
    return condition();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread threads_[2];
};

TEST_F(InterruptWatcherTest, FirstInterruptOrTerminateCancelsJobAndRestoresDefault) {
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    JobToken job;
    auto watcher = InterruptWatcher::start(io_.get_executor(), job);
    ASSERT_FALSE(default_disposition(signo));
    raise(signo);
    ASSERT_TRUE(eventually([&] { return job.is_cancelled(); }));
    stop_and_wait(watcher);
    // A second Ctrl-C must kill a run that does not wind down.
    EXPECT_TRUE(default_disposition(SIGINT));
    EXPECT_TRUE(default_disposition(SIGTERM));
  }
}

TEST_F(InterruptWatcherTest, EndsWithoutSignalWhenJobCancelledElsewhereOrStopped) {
  JobToken cancelled_elsewhere;
  auto first = InterruptWatcher::start(io_.get_executor(), cancelled_elsewhere);
  cancelled_elsewhere.cancel();
  // Nobody stops this one: the cancellation alone must release the signals.
  EXPECT_TRUE(eventually([] { return default_disposition(SIGINT); }));

  JobToken untouched;
  auto second = InterruptWatcher::start(io_.get_executor(), untouched);
  stop_and_wait(second);
  EXPECT_FALSE(untouched.is_cancelled());
  EXPECT_TRUE(default_disposition(SIGINT));
}

}  // namespace
}  // namespace drovar
