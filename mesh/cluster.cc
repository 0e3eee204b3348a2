#include "mesh/cluster.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "base/log.h"
#include "mesh/address.h"
#include "mesh/tasks.h"

namespace drovar::mesh {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr log::Target kLog(log::kMeshTarget);

// How often each member repeats its state to every link, healing lost pushes.
constexpr auto kExchangeInterval = 1s;
// How long leaving waits for members to close their side after kLeave.
constexpr auto kLeaveGrace = 2s;

}  // namespace

Cluster::Cluster(asio::any_io_executor ex, std::weak_ptr<LocalActors> local)
    : ex_(std::move(ex)),
      local_(std::move(local)),
      self_id_(random_actor_id()),
      membership_(self_id_) {}

void Cluster::bind(const std::string& listen_address) {
  with_context("listen on " + listen_address, [&] {
    tcp::endpoint endpoint = parse_endpoint(listen_address);
    acceptor_.emplace(asio::make_strand(ex_));
    acceptor_->open(endpoint.protocol());
    acceptor_->set_option(asio::socket_base::reuse_address(true));
    acceptor_->bind(endpoint);
    acceptor_->listen();
    tcp::endpoint bound = acceptor_->local_endpoint();
    bound_ = format_endpoint(bound);
    if (bound.address().is_unspecified()) {
      // Without a seed there is no connection to learn our outward address
      // from; members on this host reach us through the loopback address.
      auto loopback = bound.address().is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                              : asio::ip::address(asio::ip::address_v4::loopback());
      advertised_ = format_endpoint({loopback, bound.port()});
    } else {
      advertised_ = bound_;
    }
  });
}

void Cluster::start() {
  spawn_logged(acceptor_->get_executor(), accept_loop(), "mesh accept loop failed");
  spawn_logged(asio::make_strand(ex_), exchange_loop(), "mesh state exchange failed");
}

asio::awaitable<void> Cluster::exchange_loop() {
  std::shared_ptr<Cluster> self = shared_from_this();
  while (!co_await pause_unless_stopped(kExchangeInterval, stop_)) publish();
}

void Cluster::on_frame(NodeId id, const std::weak_ptr<Link>& link, Frame frame) {
  switch (frame.kind) {
    case FrameKind::kState: {
      std::vector<MemberEntry> learned;
      {
        std::lock_guard lock(mu_);
        if (!membership_.is_member(id)) return;
        membership_.set_names(id, frame.names);
        for (const auto& member : frame.members) {
          if (membership_.add(member.id, member.address)) learned.push_back(member);
        }
      }
      for (const auto& member : learned) expect_link(member.id, member.address);
      return;
    }
    case FrameKind::kLeave: member_gone(id, "it left"); return;
    case FrameKind::kAsk: {
      auto local = local_.lock();
      std::uint64_t request_id = frame.request_id;
      ReplyFn reply = [link, request_id](AskOutcome outcome) {
        auto to = link.lock();
        if (!to) return;  // the link is gone, and the asker was told so
        Frame answer{.kind = FrameKind::kReply, .request_id = request_id};
        if (outcome.error) {
          answer.error = outcome.error->render();
        } else {
          answer.ok = true;
          answer.message = std::move(outcome.reply);
        }
        to->send(answer);
      };
      if (!local) {
        reply(AskOutcome{{}, not_running_error(frame.actor_name)});
        return;
      }
      local->deliver_ask(frame.actor, frame.actor_name, std::move(frame.message), std::move(reply));
      return;
    }
    default:
      kLog.warn("unexpected mesh frame on a member link", {{"kind", static_cast<int>(frame.kind)}});
      return;
  }
}

void Cluster::link_closed(NodeId id, const Link* link) {
  bool we_dial = false;
  std::uint64_t generation = 0;
  std::string address;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(id);
    // A replaced link, a member already gone, or our own leaving: not a loss.
    if (leaving_ || it == peers_.end() || it->second.link.get() != link) return;
    it->second.link = nullptr;
    we_dial = it->second.we_dial;
    generation = it->second.generation;
    address = membership_.address_of(id).value_or("?");
  }
  kLog.warn("mesh connection to member lost", {{"address", address}, {"redial", we_dial}});
  if (we_dial) {
    spawn_logged(asio::make_strand(ex_), dial(id, address), "mesh redial failed");
  } else {
    spawn_logged(asio::make_strand(ex_), await_link(id, generation), "mesh link wait failed");
  }
}

void Cluster::member_gone(NodeId id, const std::string& why) {
  std::shared_ptr<Link> link;
  std::optional<std::string> address;
  std::vector<std::function<void(const std::string&)>> callbacks;
  {
    std::lock_guard lock(mu_);
    address = membership_.remove(id);
    if (address) gone_addresses_.push_back(*address);
    if (auto it = peers_.find(id); it != peers_.end()) {
      link = std::move(it->second.link);
      peers_.erase(it);
    }
    callbacks = lost_callbacks_;
  }
  if (link) link->close();
  if (!address) return;
  kLog.info("mesh member gone", {{"address", *address}, {"why", why}});
  for (const auto& callback : callbacks) {
    try {
      callback(*address);
    } catch (...) {
      kLog.error("member-lost callback failed", {{"error", current_error().render()}});
    }
  }
}

std::vector<NameEntry> Cluster::own_names() const {
  std::vector<NameEntry> names;
  if (auto local = local_.lock()) {
    for (auto& [name, actor] : local->local_names()) names.push_back({name, actor, self_id_});
  }
  return names;
}

Frame Cluster::state_frame() const {
  Frame state{.kind = FrameKind::kState, .names = own_names()};
  std::lock_guard lock(mu_);
  state.members = membership_.members();
  return state;
}

void Cluster::publish() {
  Frame state = state_frame();
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(mu_);
    if (leaving_) return;
    for (const auto& [id, peer] : peers_) {
      if (peer.link) links.push_back(peer.link);
    }
  }
  for (const auto& link : links) link->send(state);
}

bool Cluster::name_taken(std::string_view name) const {
  std::lock_guard lock(mu_);
  return membership_.resolve(name).has_value();
}

std::optional<ActorRef> Cluster::resolve(std::string_view name) const {
  std::lock_guard lock(mu_);
  return membership_.resolve(name);
}

asio::awaitable<Message> Cluster::ask(ActorRef target, Message request) {
  std::shared_ptr<Cluster> self = shared_from_this();
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    if (auto id = membership_.member_at(target.node_address)) {
      if (auto it = peers_.find(*id); it != peers_.end()) link = it->second.link;
    }
  }
  if (!link) throw unreachable_error(target.node_address);

  ReplyWaiter waiter(co_await asio::this_coro::executor);
  std::optional<std::uint64_t> request_id = link->add_pending(waiter.callback());
  if (!request_id) throw unreachable_error(target.node_address);
  // Withdraws the pending ask however this coroutine ends, cancellation included.
  struct Withdraw {
    Link& link;
    std::uint64_t id;
    ~Withdraw() { link.drop_pending(id); }
  } withdraw{*link, *request_id};

  std::string name = target.name;
  link->send(Frame{.kind = FrameKind::kAsk,
                   .request_id = *request_id,
                   .actor = target.id,
                   .actor_name = std::move(target.name),
                   .message = std::move(request)});
  co_return co_await waiter.wait(std::move(name));
}

void Cluster::on_member_lost(std::function<void(const std::string&)> callback) {
  std::vector<std::string> already_gone;
  {
    std::lock_guard lock(mu_);
    lost_callbacks_.push_back(callback);
    already_gone = gone_addresses_;
  }
  // A member can go between joining and this call; the caller must still hear
  // of it, or it would wait for that member forever.
  for (const auto& address : already_gone) {
    try {
      callback(address);
    } catch (...) {
      kLog.error("member-lost callback failed", {{"error", current_error().render()}});
    }
  }
}

asio::awaitable<void> Cluster::leave() {
  std::shared_ptr<Cluster> self = shared_from_this();
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(mu_);
    if (leaving_) co_return;
    leaving_ = true;
    for (const auto& [id, peer] : peers_) {
      if (peer.link) links.push_back(peer.link);
    }
  }
  stop_.cancel();
  if (acceptor_) {
    asio::post(acceptor_->get_executor(), [self] {
      boost::system::error_code ignored;
      self->acceptor_->close(ignored);
    });
  }
  for (const auto& link : links) {
    link->send(Frame{.kind = FrameKind::kLeave});
    link->close_after_flush();
  }
  // Members close their side on kLeave; a member that does not is cut off.
  asio::steady_timer deadline(ex_, kLeaveGrace);
  for (const auto& link : links) {
    co_await (link->closed().wait() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    link->close();
  }
  kLog.debug("left mesh cluster", {{"address", advertised_}});
}

}  // namespace drovar::mesh
