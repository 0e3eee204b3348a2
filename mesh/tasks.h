// Small helpers for the mesh's background coroutines.
//
// Every coroutine of the mesh that races operations (awaitable operators ||
// and &&) runs on a strand. With Boost 1.81 a race launched on a multi-threaded
// executor can emit its cancellation while a branch that already finished on
// another thread tears its cancellation handler down (a use after free that
// ThreadSanitizer shows); on a strand the branches never run alongside the launch.
#pragma once

#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_error.h"
#include "base/cancel_token.h"
#include "base/error.h"
#include "base/log.h"

namespace drovar::mesh {

// Runs `task` detached; an exception that escapes it is logged as `what`
// rather than lost.
template <typename Awaitable>
void spawn_logged(const boost::asio::any_io_executor& ex, Awaitable task, const char* what) {
  static const log::Target target(log::kMeshTarget);
  drovar::spawn_logged(ex, std::move(task), target, what);
}

// Waits `d`, or less when `stop` is cancelled first. True when it was stopped.
// Races, so it must be awaited on a strand.
inline boost::asio::awaitable<bool> pause_unless_stopped(std::chrono::milliseconds d,
                                                         CancelToken stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (d.count() == 0) co_return stop.is_cancelled();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  auto raced =
      co_await (timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)) || stop.wait());
  co_return raced.index() == 1;
}

}  // namespace drovar::mesh
