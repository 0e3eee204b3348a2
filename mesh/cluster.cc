#include "mesh/cluster.h"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "mesh/address.h"

namespace drovar::mesh {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr log::Target kLog(log::kMeshTarget);

// How often each member repeats its state to every link, healing lost pushes.
constexpr auto kExchangeInterval = 1s;
// Limits for one connection attempt and for each handshake frame.
constexpr auto kConnectLimit = 5s;
constexpr auto kHandshakeLimit = 5s;
// A dialer retries with these pauses before it gives a member up.
constexpr std::chrono::milliseconds kDialPauses[] = {0ms, 100ms, 200ms, 400ms, 800ms};
// How long a member that is not the dialer waits to be dialed (again).
constexpr auto kLinkWait = 10s;
// How long leaving waits for members to close their side after kLeave.
constexpr auto kLeaveGrace = 2s;

void set_socket_options(tcp::socket& socket) {
  boost::system::error_code ignored;
  // Asks are small request/reply exchanges: do not hold them back for batching.
  socket.set_option(tcp::no_delay(true), ignored);
  // Lets the kernel notice a member whose host vanished without a word.
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
}

// Waits `d`, or less when `stop` is cancelled first. True when it was stopped.
asio::awaitable<bool> pause_unless_stopped(std::chrono::milliseconds d, CancelToken stop) {
  if (d.count() == 0) co_return stop.is_cancelled();
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto raced = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || stop.wait());
  co_return raced.index() == 1;
}

// Connects within kConnectLimit. Returns the failure, "" on success.
asio::awaitable<std::string> connect(tcp::socket& socket, tcp::endpoint endpoint) {
  asio::steady_timer timer(socket.get_executor(), kConnectLimit);
  auto raced = co_await (socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) {
    co_return "no connection within " + std::to_string(kConnectLimit.count()) + "s";
  }
  auto [ec] = std::get<0>(raced);
  if (ec) co_return ec.message();
  set_socket_options(socket);
  co_return std::string();
}

}  // namespace

template <typename Awaitable>
void Cluster::spawn_detached(Awaitable task, const char* what) {
  asio::co_spawn(ex_, std::move(task), [what](std::exception_ptr escaped) {
    if (!escaped) return;
    try {
      std::rethrow_exception(escaped);
    } catch (...) {
      kLog.error(what, {{"error", current_error().render()}});
    }
  });
}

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

asio::awaitable<void> Cluster::join(std::string seed) {
  std::shared_ptr<Cluster> self = shared_from_this();
  auto failed = [&](const std::string& why) {
    return Error(why).with_context("join mesh through seed " + seed);
  };
  tcp::endpoint endpoint = parse_endpoint(seed);
  tcp::socket socket(asio::make_strand(ex_));
  if (std::string problem = co_await connect(socket, endpoint); !problem.empty()) {
    throw failed(problem);
  }
  tcp::endpoint bound = acceptor_->local_endpoint();
  if (bound.address().is_unspecified()) {
    // The address the seed sees us at is the one the others can reach.
    boost::system::error_code ec;
    tcp::endpoint local = socket.local_endpoint(ec);
    if (ec) throw failed(ec.message());
    advertised_ = format_endpoint({local.address(), bound.port()});
  }

  Frame join{.kind = FrameKind::kJoin, .sender = self_id_, .address = advertised_};
  if (std::string problem = co_await write_frame(socket, join, kHandshakeLimit); !problem.empty()) {
    throw failed(problem);
  }
  FrameRead answer = co_await read_frame(socket, kHandshakeLimit);
  if (!answer.frame) throw failed("no welcome: " + answer.error);
  if (answer.frame->kind != FrameKind::kWelcome) throw failed("unexpected answer to join");
  const Frame& welcome = *answer.frame;

  std::vector<MemberEntry> others;
  {
    std::lock_guard lock(mu_);
    membership_.add(welcome.sender, seed);
    membership_.set_names(welcome.sender, welcome.names);
    for (const auto& member : welcome.members) {
      if (membership_.add(member.id, member.address)) {
        membership_.set_names(member.id, welcome.names);
        others.push_back(member);
      }
    }
  }
  register_link(welcome.sender, seed, std::move(socket), /*we_dial=*/true);
  for (const auto& member : others) expect_link(member.id, member.address);
  kLog.debug("joined mesh cluster",
             {{"seed", seed}, {"advertised", advertised_}, {"members", others.size() + 1}});
}

void Cluster::start() {
  spawn_detached(asio::co_spawn(acceptor_->get_executor(), accept_loop(), asio::use_awaitable),
                 "mesh accept loop failed");
  spawn_detached(exchange_loop(), "mesh state exchange failed");
}

asio::awaitable<void> Cluster::accept_loop() {
  std::shared_ptr<Cluster> self = shared_from_this();
  for (;;) {
    asio::any_io_executor strand = asio::make_strand(ex_);
    auto raced = co_await (acceptor_->async_accept(strand, asio::as_tuple(asio::use_awaitable)) ||
                           stop_.wait());
    if (raced.index() == 1) co_return;
    auto [ec, socket] = std::move(std::get<0>(raced));
    if (ec) {
      kLog.warn("mesh accept failed", {{"error", ec.message()}});
      // Out of descriptors and the like: pause instead of spinning on it.
      if (co_await pause_unless_stopped(100ms, stop_)) co_return;
      continue;
    }
    set_socket_options(socket);
    spawn_detached(asio::co_spawn(strand, serve_inbound(std::move(socket)), asio::use_awaitable),
                   "mesh handshake failed");
  }
}

asio::awaitable<void> Cluster::exchange_loop() {
  std::shared_ptr<Cluster> self = shared_from_this();
  while (!co_await pause_unless_stopped(kExchangeInterval, stop_)) publish();
}

asio::awaitable<void> Cluster::serve_inbound(tcp::socket socket) {
  std::shared_ptr<Cluster> self = shared_from_this();
  boost::system::error_code ec;
  tcp::endpoint remote = socket.remote_endpoint(ec);
  std::string peer_text = ec ? std::string("?") : format_endpoint(remote);
  FrameRead first = co_await read_frame(socket, kHandshakeLimit);
  if (!first.frame) {
    kLog.debug("mesh handshake ended", {{"peer", peer_text}, {"reason", first.error}});
    co_return;
  }
  const Frame& hello = *first.frame;
  if (hello.kind != FrameKind::kJoin && hello.kind != FrameKind::kHello) {
    kLog.warn("mesh connection opened without a handshake", {{"peer", peer_text}});
    co_return;
  }
  if (hello.version != kProtocolVersion) {
    kLog.warn("mesh peer speaks another protocol version",
              {{"peer", peer_text}, {"version", hello.version}});
    co_return;
  }
  Frame answer;
  {
    std::lock_guard lock(mu_);
    // A member we gave up is not taken back: its names are gone everywhere.
    if (leaving_ || hello.sender == self_id_ || membership_.is_gone(hello.sender)) co_return;
    if (hello.kind == FrameKind::kJoin) {
      answer = Frame{.kind = FrameKind::kWelcome,
                     .sender = self_id_,
                     .members = membership_.members(),
                     .names = membership_.names()};
    } else {
      answer = Frame{.kind = FrameKind::kHello, .sender = self_id_, .address = advertised_};
    }
  }
  if (hello.kind == FrameKind::kJoin) {
    std::vector<NameEntry> own = own_names();
    answer.names.insert(answer.names.end(), own.begin(), own.end());
  }
  if (std::string problem = co_await write_frame(socket, answer, kHandshakeLimit);
      !problem.empty()) {
    kLog.debug("mesh handshake failed", {{"peer", peer_text}, {"error", problem}});
    co_return;
  }
  register_link(hello.sender, hello.address, std::move(socket), /*we_dial=*/false);
  if (hello.kind == FrameKind::kJoin) {
    kLog.debug("mesh member joined", {{"address", hello.address}});
    // Everyone learns the newcomer from our member list, and links to it.
    publish();
  }
}

void Cluster::expect_link(NodeId id, const std::string& address) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (leaving_) return;
    Peer& peer = peers_[id];
    if (peer.link) return;
    peer.we_dial = self_id_ < id;
    generation = peer.generation;
  }
  if (self_id_ < id) {
    spawn_detached(dial(id, address), "mesh dial failed");
  } else {
    spawn_detached(await_link(id, generation), "mesh link wait failed");
  }
}

asio::awaitable<void> Cluster::dial(NodeId id, std::string address) {
  std::shared_ptr<Cluster> self = shared_from_this();
  std::string last_problem;
  for (auto pause : kDialPauses) {
    if (co_await pause_unless_stopped(pause, stop_)) co_return;
    {
      std::lock_guard lock(mu_);
      auto it = peers_.find(id);
      if (leaving_ || !membership_.is_member(id) || (it != peers_.end() && it->second.link)) {
        co_return;
      }
    }
    tcp::endpoint endpoint;
    try {
      endpoint = parse_endpoint(address);
    } catch (...) {
      last_problem = current_error().render();
      break;
    }
    tcp::socket socket(asio::make_strand(ex_));
    last_problem = co_await connect(socket, endpoint);
    if (!last_problem.empty()) continue;
    Frame hello{.kind = FrameKind::kHello, .sender = self_id_, .address = advertised_};
    last_problem = co_await write_frame(socket, hello, kHandshakeLimit);
    if (!last_problem.empty()) continue;
    FrameRead answer = co_await read_frame(socket, kHandshakeLimit);
    if (!answer.frame) {
      last_problem = answer.error;
      continue;
    }
    if (answer.frame->kind != FrameKind::kHello || answer.frame->sender != id) {
      // Another node now listens there: the member we knew is gone.
      last_problem = "a different node answers at this address";
      break;
    }
    register_link(id, address, std::move(socket), /*we_dial=*/true);
    co_return;
  }
  member_gone(id, "cannot connect: " + last_problem);
}

asio::awaitable<void> Cluster::await_link(NodeId id, std::uint64_t generation) {
  std::shared_ptr<Cluster> self = shared_from_this();
  if (co_await pause_unless_stopped(kLinkWait, stop_)) co_return;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(id);
    if (it == peers_.end() || it->second.link || it->second.generation != generation) co_return;
  }
  member_gone(id, "it did not connect");
}

void Cluster::register_link(NodeId id, const std::string& address, tcp::socket socket,
                            bool we_dial) {
  auto link = std::make_shared<Link>(std::move(socket), id, address);
  std::shared_ptr<Link> replaced;
  {
    std::lock_guard lock(mu_);
    if (leaving_ || membership_.is_gone(id)) return;  // the socket closes with `link`
    membership_.add(id, address);
    Peer& peer = peers_[id];
    replaced = std::exchange(peer.link, link);
    peer.we_dial = we_dial;
    ++peer.generation;
  }
  std::weak_ptr<Cluster> weak = shared_from_this();
  std::weak_ptr<Link> weak_link = link;
  link->start(
      [weak, id, weak_link](Frame frame) {
        if (auto self = weak.lock()) self->on_frame(id, weak_link, std::move(frame));
      },
      [weak, id, raw = link.get()] {
        if (auto self = weak.lock()) self->link_closed(id, raw);
      });
  // The dialer of a replaced link thought it dead; it is dropped without a loss.
  if (replaced) replaced->close();
  link->send(state_frame());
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
    spawn_detached(dial(id, address), "mesh redial failed");
  } else {
    spawn_detached(await_link(id, generation), "mesh link wait failed");
  }
}

void Cluster::member_gone(NodeId id, const std::string& why) {
  std::shared_ptr<Link> link;
  std::optional<std::string> address;
  std::vector<std::function<void(const std::string&)>> callbacks;
  {
    std::lock_guard lock(mu_);
    address = membership_.remove(id);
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
  std::lock_guard lock(mu_);
  lost_callbacks_.push_back(std::move(callback));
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
