// The links of a cluster: joining through the seed, accepting members,
// dialing them, and keeping one connection per member.
#include "mesh/cluster.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// Limits for one connection attempt and for each handshake frame.
constexpr auto kConnectLimit = 5s;
constexpr auto kHandshakeLimit = 5s;
// A dialer retries with these pauses before it gives a member up.
constexpr std::chrono::milliseconds kDialPauses[] = {0ms, 100ms, 200ms, 400ms, 800ms};
// How long a member that is not the dialer waits to be dialed (again).
constexpr auto kLinkWait = 10s;

// A member whose host vanishes without a word (power lost, cable pulled)
// never closes its connections. Left to the kernel's defaults, a link to it
// would only fail once retransmissions give up, about a quarter of an hour
// later (or two hours on an idle link), and every ask waiting on it would
// wait as long. Instead a link fails when data sent on it has gone
// unacknowledged for kSilentPeerLimit, or when an idle link's keepalive
// probes go unanswered for as long. The peer's kernel acknowledges for it, so
// a busy or paused process is not taken for a dead host; only a host or
// network that stays silent this long is.
constexpr auto kSilentPeerLimit = 20s;
constexpr int kKeepaliveIdleSeconds = 5;
constexpr int kKeepaliveProbes = 3;
constexpr int kKeepaliveIntervalSeconds = 5;

using TcpUserTimeout = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_USER_TIMEOUT>;
using TcpKeepIdle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
using TcpKeepInterval = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
using TcpKeepCount = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>;

void set_socket_options(tcp::socket& socket) {
  // Each option is best effort: a kernel without one still gets a working
  // link, only a slower verdict on a vanished peer.
  boost::system::error_code ignored;
  // Asks are small request/reply exchanges: do not hold them back for batching.
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  socket.set_option(TcpKeepIdle(kKeepaliveIdleSeconds), ignored);
  socket.set_option(TcpKeepInterval(kKeepaliveIntervalSeconds), ignored);
  socket.set_option(TcpKeepCount(kKeepaliveProbes), ignored);
  socket.set_option(
      TcpUserTimeout(static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(kSilentPeerLimit).count())),
      ignored);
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
    spawn_logged(strand, serve_inbound(std::move(socket)), "mesh handshake failed");
  }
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
    spawn_logged(asio::make_strand(ex_), dial(id, address), "mesh dial failed");
  } else {
    spawn_logged(asio::make_strand(ex_), await_link(id, generation), "mesh link wait failed");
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

}  // namespace drovar::mesh
