// The actor mesh: named actors that answer asks one message at a time, on one
// process (a standalone node) or across processes (listening nodes that join a
// cluster through one seed address).
//
// A node keeps the full member list and the name registry of the cluster; a
// joiner gets both from its seed, every change is pushed to all members, and a
// periodic full exchange heals gaps. Resolve answers from the local copy.
// Messages are opaque bytes with a type-name tag; packing is the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace drovar::mesh {

// A 128-bit actor identifier, unique across the cluster.
struct ActorId {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  bool operator==(const ActorId&) const = default;
  auto operator<=>(const ActorId&) const = default;
  std::string to_string() const;  // 32 lower-case hex digits
};

// One packed message and the name of its type.
struct Message {
  std::string type_tag;
  std::string bytes;
};

class Node;

// What an actor's handlers may use: its own identity and its node.
class ActorContext {
 public:
  ActorContext(Node& node, ActorId self, std::string name)
      : node_(node), self_(self), name_(std::move(name)) {}
  Node& node() { return node_; }
  ActorId self() const { return self_; }
  const std::string& name() const { return name_; }

 private:
  Node& node_;
  ActorId self_;
  std::string name_;
};

// A ready-built actor. The node calls its hooks one at a time, in arrival
// order, never concurrently.
class Actor {
 public:
  virtual ~Actor() = default;
  // Runs once before the first message; throwing fails the spawn with that error.
  virtual boost::asio::awaitable<void> on_start(ActorContext& ctx);
  // Answers one ask. Throwing fails that ask (the asker gets the error text),
  // e.g. for a message that does not unpack; the actor keeps serving.
  virtual boost::asio::awaitable<Message> on_ask(ActorContext& ctx, Message request) = 0;
  // A watched actor's mailbox loop ended: `dead` with the mesh's stop reason,
  // "stopped" when its node shut down, or "failed: {error}" when its loop died
  // (its on_terminated threw). Throwing here stops this actor in turn.
  virtual boost::asio::awaitable<void> on_terminated(ActorContext& ctx, ActorId dead,
                                                     std::string reason);
};

// A reference to a (possibly remote) actor; cheap to copy.
struct ActorRef {
  ActorId id;
  std::string name;
  std::string node_address;  // "" for an actor of a standalone node
};

class Node : public std::enable_shared_from_this<Node> {
 public:
  // A node for a single process; actors are reachable only from it.
  static std::shared_ptr<Node> standalone(const boost::asio::any_io_executor& ex);

  // A node listening on `listen_address` ("0.0.0.0:0", "0.0.0.0:29517",
  // "[::]:0"), joining the cluster of `seed` ("127.0.0.1:29517") when given.
  // Throws Error when it cannot listen or the seed cannot be reached.
  static boost::asio::awaitable<std::shared_ptr<Node>> listen(
      const boost::asio::any_io_executor& ex, std::string listen_address,
      std::optional<std::string> seed);

  virtual ~Node() = default;

  // The address this node listens on ("0.0.0.0:41233"), and the address other
  // members reach it by; both "" for a standalone node.
  virtual std::string bound_address() const = 0;
  virtual std::string advertised_address() const = 0;

  // Registers `actor` under `name` cluster-wide, runs its start hook, and
  // returns its reference. Throws Error when the name is taken or the start
  // hook fails (the actor is then not registered).
  virtual boost::asio::awaitable<ActorRef> spawn(std::string name,
                                                 std::unique_ptr<Actor> actor) = 0;

  // Looks the name up in this node's copy of the registry.
  virtual std::optional<ActorRef> resolve(std::string_view name) const = 0;

  // Request and reply. Supports asio per-operation cancellation (time limits
  // and job cancellation are the caller's); the request itself is still
  // handled, and its late reply dropped. Throws Error when the actor is unknown
  // or stopped ("actor {name} is not running"), its handler failed (the
  // handler's error text), or its node cannot be reached ("node {address}
  // unreachable").
  virtual boost::asio::awaitable<Message> ask(const ActorRef& target, Message request) = 0;

  // Local death watch: `watcher` (an actor of this node) gets on_terminated
  // when the actor `target` (of this node) stops. Throws Error for an unknown
  // watcher or target; watching an actor that already stopped notifies at once.
  virtual void watch(ActorId watcher, ActorId target) = 0;

  // Stops every local actor (their mailbox loops end and watchers are told)
  // and leaves the cluster. Idempotent. Actors stop newest first, so a watcher
  // spawned before what it watches hears of it; queued asks fail, an ask in
  // progress is cancelled, and a handler that ignores cancellation is left
  // behind after a bounded wait rather than holding shutdown up.
  virtual boost::asio::awaitable<void> shutdown() = 0;

  // Called (from any thread) when a member node leaves the cluster or its
  // connection is lost for good, with that member's address. Lets a process
  // notice that the node it depends on is gone. Members lost before the call
  // are reported at once, on the caller's thread.
  virtual void on_member_lost(std::function<void(const std::string& address)> callback) = 0;
};

}  // namespace drovar::mesh
