// A mutex for coroutines: waiting for it suspends instead of blocking a thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

namespace drovar {

class AsyncMutex {
 public:
  explicit AsyncMutex(const boost::asio::any_io_executor& ex) : slot_(ex, 1) {}

  // Holds the lock until dropped.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (m_ != nullptr) m_->slot_.try_receive([](auto...) {});
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  // Waits for the lock. Supports asio per-operation cancellation.
  boost::asio::awaitable<Guard> lock() {
    // The one-element channel is the lock: whoever filled it holds it.
    co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return Guard(this);
  }

  // Takes the lock when it is free at once; nothing when someone holds it.
  std::optional<Guard> try_lock() {
    if (!slot_.try_send(boost::system::error_code{})) return std::nullopt;
    return std::optional<Guard>(std::in_place, this);
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace drovar
