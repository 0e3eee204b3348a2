#include "mesh/actor_cell.h"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"

namespace drovar::mesh {
namespace {
namespace asio = boost::asio;

constexpr log::Target kLog(log::kMeshTarget);

}  // namespace

Error not_running_error(const std::string& name) {
  return Error("actor " + name + " is not running");
}

ReplyWaiter::ReplyWaiter(const asio::any_io_executor& ex)
    : channel_(std::make_shared<Channel>(ex, 1)) {}

ReplyFn ReplyWaiter::callback() const {
  // Buffered in the one-slot channel, and dropped with it once nobody waits.
  return [channel = channel_](AskOutcome outcome) {
    channel->try_send(boost::system::error_code{}, std::move(outcome));
  };
}

asio::awaitable<Message> ReplyWaiter::wait(std::string target) {
  auto [ec, outcome] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) throw Error("ask " + target + ": " + ec.message());
  if (outcome.error) throw std::move(*outcome.error);
  co_return std::move(outcome.reply);
}

ActorCell::ActorCell(Node& node, const asio::any_io_executor& ex, ActorId id, std::string name,
                     std::unique_ptr<Actor> actor)
    : strand_(asio::make_strand(ex)),
      context_(node, id, std::move(name)),
      actor_(std::move(actor)),
      wake_(strand_, 1) {}

asio::awaitable<void> ActorCell::start() {
  // On the strand, so that the start hook and the later handlers never overlap
  // and see each other's writes.
  co_await asio::co_spawn(strand_, actor_->on_start(context_), asio::use_awaitable);
}

void ActorCell::run(EndFn on_end) {
  on_end_ = std::move(on_end);
  auto self = shared_from_this();
  // Started from the strand: binding the stop signal's slot and emitting on it
  // must not race, and every emit is also made on the strand.
  asio::post(strand_, [self] {
    asio::co_spawn(
        self->strand_, self->loop(),
        asio::bind_cancellation_slot(self->stop_signal_.slot(), [self](std::exception_ptr escaped) {
          self->finish(escaped);
        }));
  });
}

bool ActorCell::post_ask(Message request, ReplyFn reply) {
  {
    std::lock_guard lock(mu_);
    if (!accepting_) return false;
    queue_.push_back(Envelope{std::move(request), std::move(reply), {}, {}});
  }
  wake_.try_send(boost::system::error_code{});
  return true;
}

void ActorCell::post_terminated(ActorId dead, std::string reason) {
  {
    std::lock_guard lock(mu_);
    if (loop_ended_) return;
    queue_.push_back(Envelope{{}, nullptr, dead, std::move(reason)});
  }
  wake_.try_send(boost::system::error_code{});
}

void ActorCell::request_stop(std::string reason) {
  std::deque<Envelope> asks;
  {
    std::lock_guard lock(mu_);
    if (stop_reason_) return;
    stop_reason_ = std::move(reason);
    accepting_ = false;
    std::deque<Envelope> notices;
    for (auto& envelope : queue_) {
      (envelope.reply ? asks : notices).push_back(std::move(envelope));
    }
    queue_.swap(notices);
  }
  for (auto& envelope : asks) envelope.reply(AskOutcome{{}, not_running_error(name())});
  auto self = shared_from_this();
  asio::post(strand_, [self] {
    if (self->in_ask_) self->stop_signal_.emit(asio::cancellation_type::terminal);
  });
  wake_.try_send(boost::system::error_code{});
}

std::optional<ActorCell::Envelope> ActorCell::take_next() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) {
    // Decided under the same lock as the emptiness, so a notice queued before
    // the stop is never left behind.
    if (stop_reason_) loop_ended_ = true;
    return std::nullopt;
  }
  Envelope next = std::move(queue_.front());
  queue_.pop_front();
  return next;
}

bool ActorCell::drained() const {
  std::lock_guard lock(mu_);
  return loop_ended_;
}

asio::awaitable<void> ActorCell::loop() {
  for (;;) {
    std::optional<Envelope> next = take_next();
    if (!next) {
      if (drained()) co_return;
      // Only ever woken by try_send; an error here would mean the channel was
      // cancelled, which nothing does, so it is simply another look at the queue.
      co_await wake_.async_receive(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (next->reply) {
      co_await handle_ask(std::move(*next));
    } else {
      // A watcher that cannot take a death notice has lost track of what it
      // watches: it stops, and the escaped error becomes its stop reason.
      co_await actor_->on_terminated(context_, next->dead, std::move(next->reason));
    }
  }
}

asio::awaitable<void> ActorCell::handle_ask(Envelope envelope) {
  AskOutcome outcome;
  in_ask_ = true;
  try {
    outcome.reply = co_await actor_->on_ask(context_, std::move(envelope.request));
  } catch (...) {
    outcome.error = current_error();
  }
  in_ask_ = false;
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    // The node stopped this actor mid-ask. Clear the cancellation, or every
    // later co_await of this loop would throw, and tell the asker the actor
    // stopped rather than a bare "operation cancelled".
    co_await asio::this_coro::reset_cancellation_state();
    if (outcome.error) outcome.error = not_running_error(name());
  }
  envelope.reply(std::move(outcome));
}

void ActorCell::finish(std::exception_ptr escaped) {
  std::deque<Envelope> left;
  std::string reason;
  {
    std::lock_guard lock(mu_);
    accepting_ = false;
    loop_ended_ = true;
    left.swap(queue_);
    reason = stop_reason_.value_or("stopped");
  }
  if (escaped) {
    try {
      std::rethrow_exception(escaped);
    } catch (...) {
      Error failure = current_error();
      kLog.error("actor failed", {{"name", name()}, {"error", failure.render()}});
      reason = "failed: " + failure.render();
    }
  }
  for (auto& envelope : left) {
    if (envelope.reply) envelope.reply(AskOutcome{{}, not_running_error(name())});
  }
  // Dropped after the call: the callback holds the node, and the node holds us.
  EndFn on_end = std::move(on_end_);
  on_end_ = nullptr;
  if (on_end) on_end(shared_from_this(), reason);
  ended_.cancel();
}

}  // namespace drovar::mesh
