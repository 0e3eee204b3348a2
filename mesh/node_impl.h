// The node behind Node: the local actors with their names and death watches,
// and, for a listening node, its place in the cluster.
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
#include "mesh/mesh.h"

namespace drovar::mesh {

class NodeImpl final : public Node {
 public:
  explicit NodeImpl(boost::asio::any_io_executor ex);

  std::string bound_address() const override { return {}; }
  std::string advertised_address() const override { return {}; }
  boost::asio::awaitable<ActorRef> spawn(std::string name, std::unique_ptr<Actor> actor) override;
  std::optional<ActorRef> resolve(std::string_view name) const override;
  boost::asio::awaitable<Message> ask(const ActorRef& target, Message request) override;
  void watch(ActorId watcher, ActorId target) override;
  boost::asio::awaitable<void> shutdown() override;
  void on_member_lost(std::function<void(const std::string& address)> callback) override;

 private:
  // The coroutine behind ask(), holding its own copies: an awaitable may run
  // after the caller's reference to the target is gone.
  boost::asio::awaitable<Message> ask_local(std::shared_ptr<NodeImpl> self, ActorRef target,
                                            Message request);
  std::shared_ptr<NodeImpl> self();
  void cell_ended(const std::shared_ptr<ActorCell>& cell, std::string reason);

  boost::asio::any_io_executor ex_;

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
  std::vector<std::function<void(const std::string&)>> member_lost_callbacks_;

  // Cancelled once the first shutdown has finished; later calls wait for it.
  CancelToken shut_down_;
};

}  // namespace drovar::mesh
