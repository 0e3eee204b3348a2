// The node behind Node: the local actors with their names and death watches,
// and, for a listening node, its place in the cluster (see cluster.h).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/cancel_token.h"
#include "mesh/actor_cell.h"
#include "mesh/cluster.h"
#include "mesh/mesh.h"

namespace drovar::mesh {

class NodeImpl final : public Node, public LocalActors {
 public:
  explicit NodeImpl(boost::asio::any_io_executor ex);

  // Makes this a listening node. Called once, before the node is handed out.
  void attach(std::shared_ptr<Cluster> cluster) { cluster_ = std::move(cluster); }

  std::string bound_address() const override;
  std::string advertised_address() const override;
  boost::asio::awaitable<ActorRef> spawn(std::string name, std::unique_ptr<Actor> actor) override;
  std::optional<ActorRef> resolve(std::string_view name) const override;
  boost::asio::awaitable<Message> ask(const ActorRef& target, Message request) override;
  void watch(ActorId watcher, ActorId target) override;
  boost::asio::awaitable<void> shutdown() override;
  void on_member_lost(std::function<void(const std::string& address)> callback) override;

  std::vector<std::pair<std::string, ActorId>> local_names() const override;
  void deliver_ask(ActorId target, const std::string& name, Message request,
                   ReplyFn reply) override;

 private:
  // The coroutine behind ask(), holding its own copies: an awaitable may run
  // after the caller's reference to the target is gone.
  boost::asio::awaitable<Message> ask_any(std::shared_ptr<NodeImpl> self, ActorRef target,
                                          Message request);
  // The steps of shutdown(), run on a strand of their own because they race.
  boost::asio::awaitable<void> shutdown_steps(std::shared_ptr<NodeImpl> self);
  std::shared_ptr<NodeImpl> self();
  void cell_ended(const std::shared_ptr<ActorCell>& cell, std::string reason);

  boost::asio::any_io_executor ex_;
  // Null for a standalone node; set before any other thread sees the node.
  std::shared_ptr<Cluster> cluster_;

  mutable std::mutex mu_;
  bool closing_ = false;
  // Running actors, by id and by name, and the spawn order shutdown reverses.
  std::map<ActorId, std::shared_ptr<ActorCell>> cells_;
  std::map<std::string, ActorId, std::less<>> names_;
  std::vector<ActorId> spawn_order_;
  // Names whose start hook is still running: taken, but not yet resolvable.
  std::set<std::string, std::less<>> reserved_;
  // Stop reasons of the actors that ended, so a late watch is told at once.
  std::map<ActorId, std::string> ended_;
  // Watched actor -> its watchers.
  std::map<ActorId, std::vector<ActorId>> watchers_;

  // Cancelled once the first shutdown has finished; later calls wait for it.
  CancelToken shut_down_;
};

}  // namespace drovar::mesh
