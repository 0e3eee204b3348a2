// Errors and coroutines: context for an awaited failure, a failure turned
// into a value (to race it), and detached coroutines that never lose one.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/log.h"

namespace drovar {

// Awaits `inner`; when it throws, rethrows the failure as an Error with
// `phrase` prepended.
template <typename T>
boost::asio::awaitable<T> with_context_async(std::string phrase, boost::asio::awaitable<T> inner) {
  std::optional<Error> failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(inner);
      co_return;
    } else {
      co_return co_await std::move(inner);
    }
  } catch (...) {
    // co_await is not allowed inside a handler; the rethrow happens below.
    failure = current_error().with_context(std::move(phrase));
  }
  throw std::move(*failure);
}

// What an awaitable came to: its value, or the Error it threw. (A struct, not
// a variant: the race operator flattens the variants it is given.)
template <typename T>
struct Settled {
  std::optional<T> value;
  std::optional<Error> error;
};
template <>
struct Settled<void> {
  std::optional<Error> error;
};

// Awaits `inner` and gives its failure back as a value. A branch of an
// awaitable race (`||`) that throws never wins, so a failure that must end the
// race is settled first.
template <typename T>
boost::asio::awaitable<Settled<T>> settle(boost::asio::awaitable<T> inner) {
  std::optional<Error> failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(inner);
      co_return Settled<T>{};
    } else {
      co_return Settled<T>{co_await std::move(inner), std::nullopt};
    }
  } catch (...) {
    failure = current_error();
  }
  if constexpr (std::is_void_v<T>) {
    co_return Settled<T>{std::move(failure)};
  } else {
    co_return Settled<T>{std::nullopt, std::move(failure)};
  }
}

// Runs `task` detached on `executor`; an exception that escapes it is logged
// at error level under `target` as `what`, never lost.
template <typename Executor, typename Awaitable>
void spawn_logged(const Executor& executor, Awaitable task, const log::Target& target,
                  const char* what) {
  boost::asio::co_spawn(executor, std::move(task), log::log_escaped(target, what));
}

}  // namespace drovar
