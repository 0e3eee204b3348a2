#include "base/cancel_token.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>
#include <vector>

namespace drovar {
namespace asio = boost::asio;

struct CancelToken::Registration::State {
  std::mutex mu;
  bool cancelled = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // Keeps the link to the parent alive exactly as long as this state.
  Registration parent_link;
};

CancelToken::CancelToken() : state_(std::make_shared<Registration::State>()) {}

void CancelToken::cancel() const {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) return;
    state_->cancelled = true;
    callbacks.swap(state_->callbacks);
  }
  // Run outside the lock: a callback may cancel children or register anew.
  for (auto& [id, cb] : callbacks) cb();
}

bool CancelToken::is_cancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

CancelToken::Registration CancelToken::on_cancel(std::function<void()> callback) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(callback));
      return reg;
    }
  }
  callback();
  return reg;
}

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Registration dropped(std::move(*this));
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.state_.reset();
  }
  return *this;
}

CancelToken::Registration::~Registration() {
  if (auto s = state_.lock()) {
    std::lock_guard lock(s->mu);
    s->callbacks.erase(id_);
  }
}

CancelToken CancelToken::child() const {
  CancelToken c;
  std::weak_ptr<Registration::State> weak = c.state_;
  auto link = on_cancel([weak] {
    if (auto s = weak.lock()) CancelToken(s).cancel();
  });
  std::lock_guard lock(c.state_->mu);
  c.state_->parent_link = std::move(link);
  return c;
}

asio::awaitable<void> CancelToken::wait() const {
  if (is_cancelled()) co_return;
  auto ex = co_await asio::this_coro::executor;
  // A one-slot channel rather than a timer: try_send is thread-safe and buffers,
  // so a cancel landing before the receive starts is never lost.
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto channel = std::make_shared<Channel>(ex, 1);
  auto reg = on_cancel([channel] { channel->try_send(boost::system::error_code{}); });
  co_await channel->async_receive(asio::use_awaitable);
}

}  // namespace drovar
