#include "mesh/node_impl.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "mesh/ids.h"

namespace drovar::mesh {
namespace {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr log::Target kLog(log::kMeshTarget);

// How long shutdown waits, in total, for mailbox loops to end after their
// handlers were cancelled. A handler that ignores cancellation is left behind
// rather than hanging the node's owner.
constexpr auto kStopGrace = std::chrono::seconds(10);

std::string display_name(const ActorRef& ref) {
  return ref.name.empty() ? ref.id.to_string() : ref.name;
}

}  // namespace

std::shared_ptr<Node> Node::standalone(const asio::any_io_executor& ex) {
  return std::make_shared<NodeImpl>(ex);
}

NodeImpl::NodeImpl(asio::any_io_executor ex) : ex_(std::move(ex)) {}

std::shared_ptr<NodeImpl> NodeImpl::self() {
  return std::static_pointer_cast<NodeImpl>(shared_from_this());
}

asio::awaitable<ActorRef> NodeImpl::spawn(std::string name, std::unique_ptr<Actor> actor) {
  std::shared_ptr<NodeImpl> self = this->self();
  // Checked first and apart: the cluster's lock is never taken under ours. Two
  // members spawning one name at the same moment both succeed; resolve then
  // picks one of them alike on every node.
  if (cluster_ && cluster_->name_taken(name)) {
    throw Error("actor name " + name + " is already registered");
  }
  {
    std::lock_guard lock(mu_);
    if (closing_) throw Error("mesh node is shut down");
    if (names_.contains(name) || reserved_.contains(name)) {
      throw Error("actor name " + name + " is already registered");
    }
    reserved_.insert(name);
  }
  auto cell = std::make_shared<ActorCell>(*this, ex_, random_actor_id(), name, std::move(actor));
  std::optional<Error> failure;
  try {
    co_await cell->start();
  } catch (...) {
    failure = current_error();
  }
  {
    std::lock_guard lock(mu_);
    reserved_.erase(name);
    if (!failure && closing_) failure = Error("mesh node is shut down");
    if (!failure) {
      cells_.emplace(cell->id(), cell);
      names_.emplace(name, cell->id());
      spawn_order_.push_back(cell->id());
      // Under the lock, so that a shutdown that sees the cell also sees its loop
      // started before it asks it to stop.
      cell->run([self](const std::shared_ptr<ActorCell>& ended, std::string reason) {
        self->cell_ended(ended, std::move(reason));
      });
    }
  }
  if (failure) throw std::move(*failure);
  kLog.debug("actor spawned", {{"name", name}, {"id", cell->id().to_string()}});
  if (cluster_) cluster_->publish();
  co_return ActorRef{cell->id(), std::move(name), advertised_address()};
}

std::string NodeImpl::bound_address() const {
  return cluster_ ? cluster_->bound_address() : std::string();
}

std::string NodeImpl::advertised_address() const {
  return cluster_ ? cluster_->advertised_address() : std::string();
}

std::optional<ActorRef> NodeImpl::resolve(std::string_view name) const {
  {
    std::lock_guard lock(mu_);
    if (auto it = names_.find(name); it != names_.end()) {
      return ActorRef{it->second, std::string(name), advertised_address()};
    }
  }
  return cluster_ ? cluster_->resolve(name) : std::nullopt;
}

asio::awaitable<Message> NodeImpl::ask(const ActorRef& target, Message request) {
  return ask_any(self(), target, std::move(request));
}

asio::awaitable<Message> NodeImpl::ask_any(std::shared_ptr<NodeImpl> self, ActorRef target,
                                           Message request) {
  std::shared_ptr<ActorCell> cell;
  {
    std::lock_guard lock(mu_);
    if (auto it = cells_.find(target.id); it != cells_.end()) cell = it->second;
  }
  if (!cell) {
    bool remote = cluster_ && !target.node_address.empty() &&
                  target.node_address != cluster_->advertised_address();
    if (!remote) throw not_running_error(display_name(target));
    co_return co_await cluster_->ask(std::move(target), std::move(request));
  }

  ReplyWaiter waiter(co_await asio::this_coro::executor);
  if (!cell->post_ask(std::move(request), waiter.callback())) {
    throw not_running_error(display_name(target));
  }
  co_return co_await waiter.wait(display_name(target));
}

void NodeImpl::watch(ActorId watcher, ActorId target) {
  std::shared_ptr<ActorCell> watcher_cell;
  std::string reason;
  {
    std::lock_guard lock(mu_);
    auto w = cells_.find(watcher);
    if (w == cells_.end()) {
      throw Error("watcher " + watcher.to_string() + " is not a running actor of this node");
    }
    if (cells_.contains(target)) {
      watchers_[target].push_back(watcher);
      return;
    }
    auto e = ended_.find(target);
    if (e == ended_.end()) throw Error("actor " + target.to_string() + " is not of this node");
    watcher_cell = w->second;
    reason = e->second;
  }
  watcher_cell->post_terminated(target, std::move(reason));
}

void NodeImpl::cell_ended(const std::shared_ptr<ActorCell>& cell, std::string reason) {
  std::vector<std::shared_ptr<ActorCell>> to_tell;
  {
    std::lock_guard lock(mu_);
    cells_.erase(cell->id());
    if (auto it = names_.find(cell->name()); it != names_.end() && it->second == cell->id()) {
      names_.erase(it);
    }
    std::erase(spawn_order_, cell->id());
    ended_[cell->id()] = reason;
    if (auto w = watchers_.find(cell->id()); w != watchers_.end()) {
      for (ActorId watcher : w->second) {
        if (auto c = cells_.find(watcher); c != cells_.end()) to_tell.push_back(c->second);
      }
      watchers_.erase(w);
    }
  }
  kLog.debug("actor stopped", {{"name", cell->name()}, {"reason", reason}});
  for (const auto& watcher : to_tell) watcher->post_terminated(cell->id(), reason);
  if (cluster_) cluster_->publish();
}

std::vector<std::pair<std::string, ActorId>> NodeImpl::local_names() const {
  std::lock_guard lock(mu_);
  return {names_.begin(), names_.end()};
}

void NodeImpl::deliver_ask(ActorId target, const std::string& name, Message request,
                           ReplyFn reply) {
  std::shared_ptr<ActorCell> cell;
  {
    std::lock_guard lock(mu_);
    if (auto it = cells_.find(target); it != cells_.end()) cell = it->second;
  }
  if (cell && cell->post_ask(std::move(request), reply)) return;
  reply(AskOutcome{{}, not_running_error(name)});
}

asio::awaitable<void> NodeImpl::shutdown() {
  return asio::co_spawn(asio::make_strand(ex_), shutdown_steps(self()), asio::use_awaitable);
}

asio::awaitable<void> NodeImpl::shutdown_steps(std::shared_ptr<NodeImpl> self) {
  std::vector<std::shared_ptr<ActorCell>> cells;
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = !closing_;
    closing_ = true;
    // Newest first: an actor usually watches what was spawned after it, and
    // stays up to hear of their ends.
    for (auto it = spawn_order_.rbegin(); it != spawn_order_.rend(); ++it) {
      cells.push_back(cells_.at(*it));
    }
  }
  if (!first) {
    co_await shut_down_.wait();
    co_return;
  }

  asio::steady_timer deadline(ex_, kStopGrace);
  for (const auto& cell : cells) {
    cell->request_stop("stopped");
    // Once the deadline has passed, the wait returns at once for the rest.
    co_await (cell->ended().wait() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (!cell->ended().is_cancelled()) {
      kLog.warn("actor did not stop in time; leaving it behind", {{"name", cell->name()}});
    }
  }
  // Leaving after the actors stopped: the replies their stop produced for
  // other members go out ahead of the kLeave on the same connections.
  if (cluster_) co_await cluster_->leave();
  shut_down_.cancel();
}

void NodeImpl::on_member_lost(std::function<void(const std::string&)> callback) {
  // A standalone node has no members, so its callbacks never run.
  if (cluster_) cluster_->on_member_lost(std::move(callback));
}

}  // namespace drovar::mesh

namespace drovar::mesh {
namespace {

boost::asio::awaitable<std::shared_ptr<Node>> listen_node(boost::asio::any_io_executor ex,
                                                          std::string listen_address,
                                                          std::optional<std::string> seed) {
  auto node = std::make_shared<NodeImpl>(ex);
  auto cluster = std::make_shared<Cluster>(ex, node);
  cluster->bind(listen_address);
  node->attach(cluster);
  if (seed) {
    std::optional<Error> failure;
    try {
      co_await cluster->join(*seed);
    } catch (...) {
      failure = current_error();
    }
    if (failure) {
      // Frees the listening port, so that the caller can simply try again.
      co_await cluster->leave();
      throw std::move(*failure);
    }
  }
  cluster->start();
  co_return node;
}

}  // namespace

boost::asio::awaitable<std::shared_ptr<Node>> Node::listen(const boost::asio::any_io_executor& ex,
                                                           std::string listen_address,
                                                           std::optional<std::string> seed) {
  // Not a coroutine itself: the executor is copied before the caller's
  // reference can go away. On a strand, because joining races its waits.
  return boost::asio::co_spawn(boost::asio::make_strand(ex),
                               listen_node(ex, std::move(listen_address), std::move(seed)),
                               boost::asio::use_awaitable);
}

}  // namespace drovar::mesh
