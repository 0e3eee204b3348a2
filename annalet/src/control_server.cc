#include "annalet/src/control_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <list>
#include <optional>
#include <tuple>

#include "base/clock.h"
#include "base/error.h"
#include "base/line_reader.h"
#include "base/log.h"

namespace drovar::annalet {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr log::Target kLog("annalet::control");
// How long the kernel holds a connection that has sent nothing yet.
constexpr int kDeferAcceptSeconds = 5;
// How soon the accept loop looks again when every connection waiting for its
// token has bytes not read yet.
constexpr std::chrono::milliseconds kUnreadRecheck(10);

// Compares in time that depends only on the lengths, so the token cannot be
// guessed byte by byte from response times.
bool tokens_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string error_frame(std::uint64_t request_id, std::string message) {
  return encode_response_envelope(request_id, ErrorResponse{std::move(message)});
}

}  // namespace

std::string answer_frame(std::string_view frame, std::string_view auth_token, ControlStore& store,
                         const std::function<std::uint64_t()>& clock) {
  RequestEnvelope e = decode_request_envelope(frame);
  std::uint64_t id = e.request_id.value_or(0);
  if (!e.request_id) return error_frame(0, "invalid request envelope: " + *e.problem);
  // The token before anything else is looked at: a client without it learns
  // nothing about the store.
  if (!e.auth_token || !tokens_equal(*e.auth_token, auth_token)) {
    return error_frame(id, "authentication failed: missing or wrong auth_token");
  }
  if (e.version && *e.version != kControlProtocolVersion) {
    return error_frame(id, "unsupported Annalet control version " + std::to_string(*e.version));
  }
  if (!e.request) return error_frame(id, "invalid request: " + e.problem.value_or("no request"));

  ControlResponse response;
  try {
    response = store.handle(*e.request, clock());
  } catch (const std::exception&) {
    response = ErrorResponse{"run-control store: " + current_error().render()};
  }
  std::string out = encode_response_envelope(id, response);
  if (out.size() > kControlMaxFrameBytes) {
    return error_frame(id, std::string("response to ") + request_type_name(*e.request) +
                               " exceeds " + std::to_string(kControlMaxFrameBytes) + " bytes");
  }
  return out;
}

FramePrefix judge_frame_prefix(std::string_view received, std::string_view auth_token,
                               std::size_t prefix_bytes) {
  std::string_view prefix = received.substr(0, prefix_bytes);
  if (prefix.find('\n') != std::string_view::npos) return FramePrefix::kEnded;
  // The token is a long random secret: a sender that has it in its first
  // bytes knows it. The whole envelope is still checked field by field.
  if (prefix.find(auth_token) != std::string_view::npos) return FramePrefix::kAuthenticated;
  if (received.size() >= prefix_bytes) return FramePrefix::kRefused;
  return FramePrefix::kNeedMore;
}

struct ControlServer::State {
  State(asio::io_context& io, ControlStore& store, std::string token, ServerLimits limits)
      : io(io),
        store(store),
        token(std::move(token)),
        limits(limits),
        acceptor(io),
        slot_freed(io),
        large_freed(io, asio::steady_timer::time_point::max()) {}

  struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    bool answering = false;  // the frame is in; the answer is on its way
    bool pending = true;     // still in `pending`: has not shown the token
    std::chrono::steady_clock::time_point accepted_at = std::chrono::steady_clock::now();
    std::list<Connection*>::iterator position;
    std::list<Connection*>::iterator pending_position;
  };

  // Closes a connection that waits for its token and takes it off `pending`
  // at once, so the accept loop sees the room before the connection's own
  // task has run.
  void drop_pending(Connection& conn) {
    boost::system::error_code ignored;
    conn.socket.close(ignored);
    leave_pending(conn);
  }
  void leave_pending(Connection& conn) {
    if (!conn.pending) return;
    pending.erase(conn.pending_position);
    conn.pending = false;
    slot_freed.cancel();
  }

  asio::io_context& io;
  ControlStore& store;
  const std::string token;
  const ServerLimits limits;
  tcp::acceptor acceptor;
  asio::steady_timer slot_freed;       // woken when a connection ends or shows its token
  asio::steady_timer large_freed;      // woken when a large-frame slot frees (never expires)
  std::list<Connection*> connections;  // oldest first
  std::list<Connection*> pending;      // not authenticated yet, oldest first
  std::size_t large_in_use = 0;
  bool stopping = false;
};

namespace {

using State = ControlServer::State;

void close_quietly(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

// What reading a frame came to.
struct FrameRead {
  enum class Kind { kGone, kFrame, kRefused, kTooLong };
  Kind kind = Kind::kGone;
  std::string frame;
};

// The time a connection has for its current stage (showing the token, then
// delivering its frame and taking its answer), enforced by a timer that
// closes the socket, which ends whatever the connection waits for. The timer
// is set only once the connection has to wait: a request whose bytes are all
// here when it is accepted, and whose answer fits the socket's buffer, never
// waits, and a timer set and cleared for it would be two system calls on
// every request's path.
class Window {
 public:
  Window(std::shared_ptr<State> st, State::Connection& conn,
         std::chrono::steady_clock::time_point deadline)
      : st_(std::move(st)), conn_(conn), timer_(st_->io), deadline_(deadline) {}

  void move_to(std::chrono::steady_clock::time_point deadline) {
    deadline_ = deadline;
    if (armed_) arm();
  }
  // Called before every wait of the connection.
  void before_wait() {
    if (!armed_) arm();
  }

 private:
  void arm() {
    armed_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([&conn = conn_, st = st_](boost::system::error_code ec) {
      if (ec) return;
      close_quietly(conn.socket);
      st->large_freed.cancel();
    });
  }

  std::shared_ptr<State> st_;
  State::Connection& conn_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_;
  bool armed_ = false;
};

// Reads what has come of `frame`, up to `limit` bytes in all, waiting (within
// the window) when nothing has. Returns false when the connection failed
// (closed by its window, or reset). Only the first read is tried at once:
// later ones go through the reactor, so that a long frame arriving fast takes
// turns with other connections.
asio::awaitable<bool> read_some_into(tcp::socket& socket, std::string& frame, std::size_t limit,
                                     bool& eof, Window& window) {
  std::size_t held = frame.size();
  std::size_t room = std::min<std::size_t>(64 * 1024, limit - held);
  frame.resize(held + room);
  auto into = asio::buffer(frame.data() + held, room);
  boost::system::error_code ec = asio::error::would_block;
  std::size_t n = 0;
  if (held == 0) n = socket.read_some(into, ec);
  if (ec == asio::error::would_block) {
    window.before_wait();
    std::tie(ec, n) = co_await socket.async_read_some(into, asio::as_tuple(asio::use_awaitable));
  }
  frame.resize(held + n);
  if (ec == asio::error::eof) {
    eof = true;
    co_return true;
  }
  co_return !ec;
}

// Waits for one of the few slots that let an authenticated frame grow past
// kSmallFrameBytes. False when the connection was closed meanwhile.
asio::awaitable<bool> take_large_slot(State& st, State::Connection& conn, Window& window) {
  while (st.large_in_use >= st.limits.large_frames) {
    if (!conn.socket.is_open()) co_return false;
    window.before_wait();
    co_await st.large_freed.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (!conn.socket.is_open()) co_return false;
  ++st.large_in_use;
  co_return true;
}

// The request frame of one connection: first no more than the prefix that
// must hold the token, then, once it did, the rest up to the frame limit.
asio::awaitable<FrameRead> read_frame(State& st, State::Connection& conn, bool& holds_large,
                                      Window& window) {
  std::string frame;
  bool eof = false;
  FramePrefix prefix = FramePrefix::kNeedMore;
  while ((prefix = judge_frame_prefix(frame, st.token)) == FramePrefix::kNeedMore && !eof) {
    if (!co_await read_some_into(conn.socket, frame, kAuthPrefixBytes, eof, window)) {
      co_return FrameRead{};
    }
  }
  st.leave_pending(conn);
  if (prefix == FramePrefix::kRefused) co_return FrameRead{FrameRead::Kind::kRefused, {}};

  std::size_t scanned = 0;
  for (;;) {
    LineScan scan = scan_line(frame, kControlMaxFrameBytes, scanned);
    if (scan.status == LineScan::Status::kLine) {
      frame.resize(scan.line_bytes);
      break;
    }
    if (scan.status == LineScan::Status::kTooLong) {
      co_return FrameRead{FrameRead::Kind::kTooLong, {}};
    }
    scanned = frame.size();
    if (eof) {
      if (frame.empty()) co_return FrameRead{};
      break;  // a last frame without its line feed still counts
    }
    if (!holds_large && frame.size() >= kSmallFrameBytes) {
      if (!co_await take_large_slot(st, conn, window)) co_return FrameRead{};
      holds_large = true;
      frame.reserve(kControlMaxFrameBytes + 1);
    }
    std::size_t limit = holds_large ? kControlMaxFrameBytes + 1 : kSmallFrameBytes;
    if (!co_await read_some_into(conn.socket, frame, limit, eof, window)) co_return FrameRead{};
  }
  co_return FrameRead{FrameRead::Kind::kFrame, std::move(frame)};
}

asio::awaitable<void> serve_connection(std::shared_ptr<State> st, tcp::socket socket) {
  State::Connection conn(std::move(socket));
  conn.position = st->connections.insert(st->connections.end(), &conn);
  conn.pending_position = st->pending.insert(st->pending.end(), &conn);
  bool holds_large = false;
  struct Leave {
    State& st;
    State::Connection& conn;
    bool& holds_large;
    ~Leave() {
      st.leave_pending(conn);
      st.connections.erase(conn.position);
      if (holds_large) {
        --st.large_in_use;
        st.large_freed.cancel();
      }
      st.slot_freed.cancel();
    }
  } leave{*st, conn, holds_large};

  // The token must come within the auth window and the whole frame within
  // the read window.
  Window window(st, conn, conn.accepted_at + st->limits.auth_window);
  boost::system::error_code ec;
  conn.socket.non_blocking(true, ec);
  if (ec) co_return;

  FrameRead read;
  try {
    read = co_await read_frame(*st, conn, holds_large, window);
  } catch (const std::exception&) {
    co_return;  // closed by a window or by stop(): nothing to answer
  }
  if (read.kind == FrameRead::Kind::kGone || !conn.socket.is_open()) co_return;
  conn.answering = true;
  // The answer gets what is left of the read window.
  window.move_to(conn.accepted_at + st->limits.read_window);

  std::string answer;
  if (read.kind == FrameRead::Kind::kRefused) {
    answer = error_frame(0, "authentication failed: no auth_token in the first " +
                                std::to_string(kAuthPrefixBytes) + " bytes of the frame");
  } else if (read.kind == FrameRead::Kind::kTooLong) {
    answer = error_frame(0, "Annalet request frame exceeds " +
                                std::to_string(kControlMaxFrameBytes) + " bytes");
  } else {
    answer = answer_frame(read.frame, st->token, st->store, unix_millis_now);
  }
  read.frame = std::string();
  answer.push_back('\n');
  // Most answers fit the socket's buffer and go at once; the rest waits for
  // the client to read, within the window.
  std::size_t sent = conn.socket.write_some(asio::buffer(answer), ec);
  if (ec == asio::error::would_block) ec = {};
  if (!ec && sent < answer.size()) {
    window.before_wait();
    std::tie(ec, std::ignore) =
        co_await asio::async_write(conn.socket, asio::buffer(answer.data() + sent, answer.size() - sent),
                                   asio::as_tuple(asio::use_awaitable));
  }
  if (ec) {
    kLog.debug("control connection dropped before its answer", {{"error", ec.message()}});
    co_return;
  }
  conn.socket.shutdown(tcp::socket::shutdown_send, ec);
  close_quietly(conn.socket);
}

// Makes room for one more connection that has not shown its token: the one
// that has waited longest gives way once it has waited past the grace (a real
// client shows its token within moments of connecting). A connection whose
// bytes are already here, unread, is passed over: under a burst of real
// clients this server may simply not have read their frames yet, and they
// must not be taken for silent ones. Returns nothing when there is room now,
// else when to look again.
std::optional<std::chrono::steady_clock::time_point> make_pending_room(State& st) {
  if (st.pending.size() < st.limits.max_unauthenticated) return std::nullopt;
  auto now = std::chrono::steady_clock::now();
  for (State::Connection* conn : st.pending) {
    auto due = conn->accepted_at + st.limits.eviction_grace;
    if (now < due) return due;  // the rest came later still
    boost::system::error_code ec;
    if (conn->socket.available(ec) > 0 && !ec) continue;
    st.drop_pending(*conn);
    return std::nullopt;
  }
  // Every waiting connection has unread bytes: their reads come first.
  return now + kUnreadRecheck;
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> st) {
  while (!st->stopping) {
    // At the cap of connections, new ones wait in the kernel's backlog until
    // one ends; only clients with the token get that far in numbers, since
    // those without it are capped below.
    std::optional<std::chrono::steady_clock::time_point> wait_until;
    if (st->connections.size() >= st->limits.max_connections) {
      wait_until = std::chrono::steady_clock::time_point::max();
    } else {
      wait_until = make_pending_room(*st);
    }
    if (wait_until) {
      st->slot_freed.expires_at(*wait_until);
      co_await st->slot_freed.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto [ec, socket] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (st->stopping) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a moment rather than spin, and
      // keep serving the connections already open.
      kLog.warn("accept failed", {{"error", ec.message()}});
      asio::steady_timer pause(st->io, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    asio::co_spawn(st->io, serve_connection(st, std::move(socket)),
                   log::log_escaped(kLog, "control connection"));
  }
}

}  // namespace

ControlServer::ControlServer(asio::io_context& io, ControlStore& store, std::string auth_token,
                             const tcp::endpoint& listen, ServerLimits limits)
    : state_(std::make_shared<State>(io, store, std::move(auth_token), limits)) {
  if (!is_loopback_address(listen.address())) {
    throw Error("control endpoint must be on the loopback interface (127.0.0.0/8 or ::1), got " +
                listen.address().to_string());
  }
  try {
    auto& acceptor = state_->acceptor;
    acceptor.open(listen.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(listen);
    acceptor.listen(asio::socket_base::max_listen_connections);
    // A connection is handed over once its first bytes are in, so a request
    // wakes this server once rather than for the handshake and again for
    // the frame. One that sends nothing is held by the kernel, for a few
    // seconds, before it reaches the token window. Only a saving: a kernel
    // that refuses it is served all the same.
    boost::system::error_code ignored;
    acceptor.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_DEFER_ACCEPT>(
                            kDeferAcceptSeconds),
                        ignored);
  } catch (const boost::system::system_error& e) {
    throw Error(e.code().message())
        .with_context("bind control endpoint " + listen.address().to_string() + ":" +
                      std::to_string(listen.port()));
  }
}

ControlServer::~ControlServer() { stop(); }

tcp::endpoint ControlServer::local_endpoint() const { return state_->acceptor.local_endpoint(); }

const std::string& ControlServer::token() const { return state_->token; }

void ControlServer::start() {
  asio::co_spawn(state_->io, accept_loop(state_), log::log_escaped(kLog, "control accept loop"));
}

void ControlServer::stop() {
  if (state_->stopping) return;
  state_->stopping = true;
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
  state_->slot_freed.cancel();
  state_->large_freed.cancel();
  for (State::Connection* conn : state_->connections) {
    if (!conn->answering) close_quietly(conn->socket);
  }
}

std::string fresh_auth_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error("read random bytes for the auth token", errno);
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

}  // namespace drovar::annalet
