// Error context for coroutines: the awaitable counterpart of with_context().
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.h"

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

}  // namespace drovar
