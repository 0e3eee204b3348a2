// Helpers shared by the mesh tests: a thread pool to run coroutines on, and
// small actors whose behaviour the tests steer through the message tag.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "base/error.h"
#include "mesh/mesh.h"

namespace drovar::mesh::testing {

// Runs `body` on a strand of `pool` (tests race operations, which needs one)
// and waits for it, failing the test instead of hanging when it does not finish
// within `limit`.
template <typename T>
T run_on(boost::asio::thread_pool& pool, boost::asio::awaitable<T> body,
         std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto future = boost::asio::co_spawn(boost::asio::make_strand(pool), std::move(body),
                                      boost::asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish within " << limit.count() << "s";
    std::abort();  // the coroutine still references the test's state
  }
  return future.get();
}

// Runs `body` and returns the text of the Error it throws, or "" when it
// returns normally.
template <typename T>
boost::asio::awaitable<std::string> error_of(boost::asio::awaitable<T> body) {
  try {
    co_await std::move(body);
  } catch (const Error& e) {
    co_return e.render();
  }
  co_return std::string();
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Answers by tag: "echo" returns the request tagged "reply"; "fail" throws
// Error("bad request"); "sleep" waits the number of milliseconds in the bytes
// first. Records every handled request and notices overlapping handlers.
struct EchoLog {
  std::mutex mu;
  std::vector<std::string> handled;
  std::atomic<int> active{0};
  std::atomic<bool> overlapped{false};
};

class EchoActor : public Actor {
 public:
  explicit EchoActor(std::shared_ptr<EchoLog> log = std::make_shared<EchoLog>())
      : log_(std::move(log)) {}

  boost::asio::awaitable<Message> on_ask(ActorContext&, Message request) override {
    if (log_->active.fetch_add(1) != 0) log_->overlapped = true;
    struct Leave {
      EchoLog& log;
      ~Leave() { log.active.fetch_sub(1); }
    } leave{*log_};
    {
      std::lock_guard lock(log_->mu);
      log_->handled.push_back(request.bytes);
    }
    if (request.type_tag == "sleep") {
      co_await sleep_for(std::chrono::milliseconds(std::stoi(request.bytes)));
    } else {
      // Yields, so that a second handler running alongside would show.
      co_await sleep_for(std::chrono::milliseconds(0));
    }
    if (request.type_tag == "fail") throw Error("bad request");
    co_return Message{"reply", request.bytes};
  }

 private:
  std::shared_ptr<EchoLog> log_;
};

}  // namespace drovar::mesh::testing
