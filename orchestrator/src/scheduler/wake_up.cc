#include "scheduler/wake_up.h"

#include <utility>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace drovar {
namespace asio = boost::asio;

// A one-slot channel: try_send is thread-safe and buffers one signal for a
// waiter that is not receiving yet; further signals before the receive merge
// into that one, since a woken waiter re-checks everything anyway.
struct WakeUp::Signal {
  explicit Signal(const asio::any_io_executor& executor) : channel(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

WakeUp::Waiter::Waiter(WakeUp& wake_up, const asio::any_io_executor& executor)
    : wake_up_(wake_up), signal_(std::make_shared<Signal>(executor)) {
  {
    std::lock_guard lock(wake_up_.mu_);
    entry_ = wake_up_.waiters_.insert(wake_up_.waiters_.end(), signal_);
    wake_up_.waiter_count_.fetch_add(1);
  }
  // Pairs with the fence in notify_all(): either the notifier sees this
  // registration, or the checks this waiter makes next see the notifier's change.
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

WakeUp::Waiter::~Waiter() {
  std::lock_guard lock(wake_up_.mu_);
  wake_up_.waiters_.erase(entry_);
  wake_up_.waiter_count_.fetch_sub(1);
}

asio::awaitable<void> WakeUp::Waiter::wait() {
  co_await signal_->channel.async_receive(asio::use_awaitable);
}

std::function<void()> WakeUp::Waiter::signaller() const {
  return [signal = signal_] { signal->channel.try_send(boost::system::error_code{}); };
}

void WakeUp::notify_all() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (waiter_count_.load() == 0) return;
  std::vector<std::shared_ptr<Signal>> signals;
  {
    std::lock_guard lock(mu_);
    signals.assign(waiters_.begin(), waiters_.end());
  }
  // Sent outside the lock: a send may resume the waiting coroutine on this
  // thread, and that coroutine takes the lock again to deregister.
  for (const auto& signal : signals) signal->channel.try_send(boost::system::error_code{});
}

}  // namespace drovar
