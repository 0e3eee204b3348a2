// A shareable cancellation flag.
//
// Copies share one state. Cancelling is idempotent and wakes every waiter and
// every child token; a child can also be cancelled on its own without touching
// its parent. Used as the shared job token, the relay's token and the lease
// keeper's handle.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>

namespace drovar {

class CancelToken {
 public:
  CancelToken();

  void cancel() const;
  bool is_cancelled() const;

  // A new token that is cancelled when this one is (or already is), and that
  // can be cancelled by itself without affecting this one.
  CancelToken child() const;

  // Completes once the token is cancelled. Supports asio's per-operation
  // cancellation, so it can be raced against other operations.
  boost::asio::awaitable<void> wait() const;

  // Calls `callback` once when the token is cancelled (at once, on this thread,
  // when it already is). The callback runs on the cancelling thread and must not
  // block. Dropping the Registration withdraws a callback not yet run.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class CancelToken;
    struct State;
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration on_cancel(std::function<void()> callback) const;

 private:
  explicit CancelToken(std::shared_ptr<Registration::State> state) : state_(std::move(state)) {}
  std::shared_ptr<Registration::State> state_;
};

}  // namespace drovar
