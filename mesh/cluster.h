// A listening node's place in the cluster: the listener, the connection to
// each member, the member list with everyone's names, and remote asks.
//
// Joining: the joiner connects to its seed and sends kJoin; the seed answers
// kWelcome with its member list and registry, keeps the connection as their
// link, and pushes its new member list to everyone. Every other pair of members
// is linked by one connection that the member with the lower node id dials
// (kHello both ways), so two members never dial each other at once.
//
// Names: each member pushes its own names (kState) to every link whenever they
// change, and every kExchangeInterval to heal anything missed. A joiner takes
// the seed's copy of the others' names until they speak for themselves.
//
// Loss: a member that sends kLeave is gone at once. When a link breaks, every
// ask waiting on it fails with "node {address} unreachable"; the member that
// dialed it dials again a few times, the other waits a while to be dialed, and
// if no new link comes the member is gone. A gone member's names disappear and
// on_member_lost callbacks run; it is never taken back (a restarted process is
// a new member with a new id).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel_token.h"
#include "mesh/actor_cell.h"
#include "mesh/ids.h"
#include "mesh/link.h"
#include "mesh/membership.h"
#include "mesh/mesh.h"

namespace drovar::mesh {

// What the cluster needs from its node's own actors.
class LocalActors {
 public:
  virtual ~LocalActors() = default;
  // The node's running actors by name.
  virtual std::vector<std::pair<std::string, ActorId>> local_names() const = 0;
  // Queues an ask that came from another member; `reply` is called once.
  virtual void deliver_ask(ActorId target, const std::string& name, Message request,
                           ReplyFn reply) = 0;
};

class Cluster : public std::enable_shared_from_this<Cluster> {
 public:
  Cluster(boost::asio::any_io_executor ex, std::weak_ptr<LocalActors> local);

  // Listens on `listen_address`. Throws Error when it cannot.
  void bind(const std::string& listen_address);
  // Joins the cluster of `seed`. Throws Error when the seed cannot be reached
  // or does not welcome us.
  boost::asio::awaitable<void> join(std::string seed);
  // Starts accepting members and the periodic exchange.
  void start();

  const std::string& bound_address() const { return bound_; }
  const std::string& advertised_address() const { return advertised_; }

  bool name_taken(std::string_view name) const;
  std::optional<ActorRef> resolve(std::string_view name) const;

  // Asks an actor of another member.
  boost::asio::awaitable<Message> ask(ActorRef target, Message request);

  // Pushes this node's names to every member; called when they change.
  void publish();

  void on_member_lost(std::function<void(const std::string& address)> callback);

  // Tells every member this node is leaving and closes everything. Idempotent.
  boost::asio::awaitable<void> leave();

 private:
  struct Peer {
    std::shared_ptr<Link> link;    // null while there is no connection
    bool we_dial = false;          // who restores the link when it breaks
    std::uint64_t generation = 0;  // counts links, so a stale wait can tell
  };

  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> exchange_loop();
  boost::asio::awaitable<void> serve_inbound(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<void> dial(NodeId id, std::string address);
  boost::asio::awaitable<void> await_link(NodeId id, std::uint64_t generation);
  // Lets a member whose link is missing dial us, or dials it, as the rule says.
  void expect_link(NodeId id, const std::string& address);
  void register_link(NodeId id, const std::string& address, boost::asio::ip::tcp::socket socket,
                     bool we_dial);
  void on_frame(NodeId id, const std::weak_ptr<Link>& link, Frame frame);
  void link_closed(NodeId id, const Link* link);
  void member_gone(NodeId id, const std::string& why);
  Frame state_frame() const;
  std::vector<NameEntry> own_names() const;

  boost::asio::any_io_executor ex_;
  std::weak_ptr<LocalActors> local_;
  const NodeId self_id_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::string bound_;
  std::string advertised_;
  // Ends the accept loop, the exchange, and every dial or wait.
  CancelToken stop_;

  mutable std::mutex mu_;
  bool leaving_ = false;
  Membership membership_;
  std::map<NodeId, Peer> peers_;
  std::vector<std::function<void(const std::string&)>> lost_callbacks_;
  std::vector<std::string> gone_addresses_;  // every member lost so far, for late callbacks
};

}  // namespace drovar::mesh
