// One spawned actor as the node holds it: its mailbox and the coroutine that
// drains it, one envelope at a time in arrival order.
//
// The mailbox is unbounded: asks are posted from any thread without waiting,
// and a slot's requests may legitimately pile up behind a long one.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/cancel_token.h"
#include "base/error.h"
#include "mesh/mesh.h"

namespace drovar::mesh {

// What became of one ask: the reply, or the error the asker gets.
struct AskOutcome {
  Message reply;
  std::optional<Error> error;
};

// Delivers an ask's outcome to wherever the asker waits (a local channel or a
// connection to a remote node). Called exactly once per accepted ask, from any
// thread; must not block.
using ReplyFn = std::function<void(AskOutcome)>;

// The error an ask gets from an actor that is not (or no longer) running.
Error not_running_error(const std::string& name);

// Where an asker waits for its outcome. The callback may outlive the waiter:
// an outcome that arrives after the asker gave up is dropped.
class ReplyWaiter {
 public:
  explicit ReplyWaiter(const boost::asio::any_io_executor& ex);

  ReplyFn callback() const;

  // Returns the reply or throws the outcome's error. Supports asio
  // per-operation cancellation; `target` names the actor in that error.
  boost::asio::awaitable<Message> wait(std::string target);

 private:
  using Channel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, AskOutcome)>;
  std::shared_ptr<Channel> channel_;
};

class ActorCell : public std::enable_shared_from_this<ActorCell> {
 public:
  // Called once when the mailbox loop has ended, with the stop reason.
  using EndFn = std::function<void(const std::shared_ptr<ActorCell>& cell, std::string reason)>;

  ActorCell(Node& node, const boost::asio::any_io_executor& ex, ActorId id, std::string name,
            std::unique_ptr<Actor> actor);

  ActorId id() const { return context_.self(); }
  const std::string& name() const { return context_.name(); }

  // Runs the start hook on the actor's strand; throws what it throws.
  boost::asio::awaitable<void> start();

  // Starts the mailbox loop. `on_end` runs once it ends, before ended() fires.
  void run(EndFn on_end);

  // Queues an ask. False when the actor no longer accepts asks; `reply` is then
  // never called.
  bool post_ask(Message request, ReplyFn reply);

  // Queues a termination notice for a watched actor. Dropped once the loop ended.
  void post_terminated(ActorId dead, std::string reason);

  // Stops accepting asks and fails the queued ones; an ask in progress is
  // cancelled. Termination notices already queued are still handled, so a
  // watcher stopped during shutdown hears of the actors stopped before it.
  void request_stop(std::string reason);

  // Cancelled once the loop has ended and on_end has run.
  const CancelToken& ended() const { return ended_; }

 private:
  struct Envelope {
    // An ask when `reply` is set, else a termination notice.
    Message request;
    ReplyFn reply;
    ActorId dead;
    std::string reason;
  };

  boost::asio::awaitable<void> loop();
  boost::asio::awaitable<void> handle_ask(Envelope envelope);
  std::optional<Envelope> take_next();
  bool drained() const;
  void finish(std::exception_ptr escaped);

  boost::asio::any_io_executor strand_;
  ActorContext context_;
  std::unique_ptr<Actor> actor_;
  EndFn on_end_;
  CancelToken ended_;

  // A one-slot channel used only as a wake-up: try_send never blocks and a
  // wake-up sent while the loop is busy is kept until it next waits.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
  // Cancels the ask handler in progress; touched only on the strand.
  boost::asio::cancellation_signal stop_signal_;
  bool in_ask_ = false;

  mutable std::mutex mu_;
  std::deque<Envelope> queue_;
  bool accepting_ = true;
  // Set once the loop has seen its queue empty after a stop, or has ended.
  bool loop_ended_ = false;
  std::optional<std::string> stop_reason_;
};

}  // namespace drovar::mesh
