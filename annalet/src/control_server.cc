#include "annalet/src/control_server.h"

#include <sys/random.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <list>

#include "base/clock.h"
#include "base/error.h"
#include "base/line_reader.h"
#include "base/log.h"

namespace drovar::annalet {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr log::Target kLog("annalet::control");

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

struct ControlServer::State {
  State(asio::io_context& io, ControlStore& store, std::string token, ServerLimits limits)
      : io(io), store(store), token(std::move(token)), limits(limits), acceptor(io),
        slot_freed(io) {}

  struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    bool reading = true;
    std::chrono::steady_clock::time_point accepted_at = std::chrono::steady_clock::now();
    std::list<Connection*>::iterator position;
  };

  asio::io_context& io;
  ControlStore& store;
  const std::string token;
  const ServerLimits limits;
  tcp::acceptor acceptor;
  asio::steady_timer slot_freed;  // woken when a connection ends
  std::list<Connection*> connections;  // oldest first
  bool stopping = false;
};

namespace {

using State = ControlServer::State;

void close_quietly(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

asio::awaitable<void> serve_connection(std::shared_ptr<State> st, tcp::socket socket) {
  State::Connection conn(std::move(socket));
  conn.position = st->connections.insert(st->connections.end(), &conn);
  struct Leave {
    State& st;
    State::Connection& conn;
    ~Leave() {
      st.connections.erase(conn.position);
      st.slot_freed.cancel();
    }
  } leave{*st, conn};

  // The frame must arrive within the window; the timer closes the socket,
  // which ends the pending read.
  asio::steady_timer window(st->io, st->limits.read_window);
  window.async_wait([&conn](boost::system::error_code ec) {
    if (!ec) close_quietly(conn.socket);
  });

  LineReader<tcp::socket> reader(conn.socket, kControlMaxFrameBytes);
  LineRead read;
  try {
    read = co_await reader.read_line();
  } catch (const std::exception&) {
    co_return;  // reset, or closed by the window or by stop(): nothing to answer
  }
  conn.reading = false;
  if (read.kind == LineRead::Kind::kEnd || !conn.socket.is_open()) co_return;

  std::string answer;
  if (read.kind == LineRead::Kind::kTooLong) {
    answer = error_frame(0, "Annalet request frame exceeds " +
                                std::to_string(kControlMaxFrameBytes) + " bytes");
  } else {
    answer = answer_frame(read.text, st->token, st->store, unix_millis_now);
  }
  answer.push_back('\n');
  // The window still runs: a client that does not read its answer is dropped.
  auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(answer),
                                            asio::as_tuple(asio::use_awaitable));
  window.cancel();
  if (ec) {
    kLog.debug("control connection dropped before its answer", {{"error", ec.message()}});
    co_return;
  }
  boost::system::error_code ignored;
  conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
  close_quietly(conn.socket);
}

// A client sends its frame as soon as it is connected; one still silent after
// this long is the first to go when room is needed.
constexpr auto kEvictionGrace = std::chrono::seconds(1);

// Closes the oldest connection that has waited past the grace for its frame.
// Returns nothing when one was closed, else when to look again (never, when
// no connection is waiting at all).
std::optional<std::chrono::steady_clock::time_point> evict_oldest_reader(State& st) {
  auto now = std::chrono::steady_clock::now();
  for (State::Connection* conn : st.connections) {
    if (!conn->reading || !conn->socket.is_open()) continue;
    if (now - conn->accepted_at < kEvictionGrace) return conn->accepted_at + kEvictionGrace;
    close_quietly(conn->socket);
    return std::nullopt;
  }
  return std::chrono::steady_clock::time_point::max();
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> st) {
  while (!st->stopping) {
    if (st->connections.size() >= st->limits.max_connections) {
      // At the cap, the connection that has waited longest for its frame
      // makes room once it has been silent past a grace: a flood of silent
      // connections then costs its own members their place, not the clients
      // that send requests. Until then the kernel's backlog holds new ones.
      if (auto retry_at = evict_oldest_reader(*st)) {
        st->slot_freed.expires_at(*retry_at);
        co_await st->slot_freed.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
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
  for (State::Connection* conn : state_->connections) {
    if (conn->reading) close_quietly(conn->socket);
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
