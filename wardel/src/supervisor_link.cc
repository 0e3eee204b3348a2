#include "wardel/src/supervisor_link.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <variant>
#include <vector>

#include "base/deadline_race.h"
#include "base/error.h"
#include "base/json.h"
#include "wardel/src/durations.h"

namespace drovar::wardel {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Directive acks are never dropped (the reader waits for room); heartbeats
// are skipped while this many lines wait, since a newer one follows anyway.
constexpr std::size_t kOutboxCapacity = 64;

// How long the last queued lines may take to go out when the session closes.
constexpr std::chrono::milliseconds kFinalFlushLimit{1000};

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::string describe(const error_code& ec) {
  if (ec == asio::error::eof) return "the Supervisor closed the connection";
  if (ec == asio::error::not_found) {
    return "a line exceeds " + std::to_string(kSupervisorMaxLineBytes) + " bytes";
  }
  return ec.message();
}

std::string encode(const SupervisorClientMessage& message) {
  return to_compact(to_json(message)) + "\n";
}

// How a bounded step ended.
enum class StepEnd { kDone, kFailed, kTimedOut, kCancelled };

// Runs `step` against a time limit and the Run's cancellation; `ec` receives
// the step's own error.
asio::awaitable<StepEnd> bounded(asio::awaitable<error_code> step, std::chrono::milliseconds limit,
                                 const CancelToken& cancel, error_code& ec) {
  auto raced = co_await race_deadline(std::move(step), limit, cancel);
  switch (raced.end) {
    case RaceEnd::kTimedOut: co_return StepEnd::kTimedOut;
    case RaceEnd::kCancelled: co_return StepEnd::kCancelled;
    case RaceEnd::kSettled: break;
  }
  // A step that threw instead of answering with an error code failed all the same.
  ec = raced.settled.value ? *raced.settled.value
                           : make_error_code(boost::system::errc::io_error);
  co_return ec ? StepEnd::kFailed : StepEnd::kDone;
}

}  // namespace

SupervisorLink::SupervisorLink(const asio::any_io_executor& ex, SupervisorSession& session,
                               Warnings& warnings, Hooks hooks)
    : session_(session),
      warnings_(warnings),
      hooks_(std::move(hooks)),
      socket_(ex),
      outbox_(ex, kOutboxCapacity) {}

void SupervisorLink::warn(const std::string& what) {
  warnings_.add("Supervisor at " + session_.bootstrap().endpoint + ": " + what +
                "; the Run goes on without it");
}

void SupervisorLink::close() {
  error_code ignored;  // the session is over either way
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

asio::awaitable<error_code> SupervisorLink::connect(const TcpEndpoint& target) {
  error_code ec;
  auto address = asio::ip::make_address(target.host, ec);
  if (!ec) {
    auto [connect_ec] =
        co_await socket_.async_connect(tcp::endpoint(address, target.port), kNoThrow);
    co_return connect_ec;
  }
  // A name needs the resolver, whose lookup cannot be cancelled: the connect
  // timeout then takes effect only once the lookup returns. Endpoints handed
  // out by the orchestrator are addresses, which skip this.
  tcp::resolver resolver(socket_.get_executor());
  auto [resolve_ec, results] =
      co_await resolver.async_resolve(target.host, std::to_string(target.port), kNoThrow);
  if (resolve_ec) co_return resolve_ec;
  auto [connect_ec, endpoint] = co_await asio::async_connect(socket_, results, kNoThrow);
  co_return connect_ec;
}

asio::awaitable<error_code> SupervisorLink::write_line(std::string line) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(line), kNoThrow);
  co_return ec;
}

asio::awaitable<error_code> SupervisorLink::read_line(std::string& line) {
  auto [ec, n] = co_await asio::async_read_until(
      socket_, asio::dynamic_buffer(read_buffer_, kSupervisorMaxLineBytes + 1), '\n', kNoThrow);
  if (ec) co_return ec;
  line.assign(read_buffer_, 0, n - 1);
  read_buffer_.erase(0, n);
  co_return error_code{};
}

bool SupervisorLink::react(const std::string& line, SupervisorSession::Reaction& reaction) {
  SupervisorServerMessage message;
  try {
    message = supervisor_server_message_from_json(parse_ordered_json(line));
  } catch (...) {
    warn("unreadable message: " + current_error().render());
    return false;
  }
  reaction = session_.on_message(message);
  if (reaction.session_error) {
    warn(*reaction.session_error);
    return false;
  }
  // Applied before they are acknowledged: an ack says the directive took effect.
  if (reaction.cancel_run && hooks_.cancel_run) hooks_.cancel_run();
  if (reaction.record_changed && hooks_.record) hooks_.record(session_);
  return true;
}

asio::awaitable<bool> SupervisorLink::open(const CancelToken& cancel) {
  const SupervisorBootstrap& bootstrap = session_.bootstrap();
  auto target = parse_tcp_endpoint(bootstrap.endpoint);
  if (!target) {
    warn("the endpoint is not tcp://HOST:PORT");
    co_return false;
  }
  auto connect_timeout = bootstrap.connect_timeout_ms == 0
                             ? kDefaultConnectTimeout
                             : timer_duration(bootstrap.connect_timeout_ms);
  // One step of the handshake; false (after a warning, unless the Run was
  // cancelled) when the session cannot be opened.
  auto step = [&](asio::awaitable<error_code> op, std::chrono::milliseconds limit,
                  const char* what) -> asio::awaitable<bool> {
    error_code ec;
    StepEnd end = co_await bounded(std::move(op), limit, cancel, ec);
    if (end == StepEnd::kFailed) warn(std::string(what) + ": " + describe(ec));
    if (end == StepEnd::kTimedOut) {
      warn(std::string(what) + ": no answer within " + std::to_string(limit.count()) + " ms");
    }
    if (end != StepEnd::kDone) close();
    co_return end == StepEnd::kDone;
  };

  if (!co_await step(connect(*target), connect_timeout, "connect")) co_return false;
  if (!co_await step(write_line(encode(session_.registration())), kRegistrationReplyTimeout,
                     "register")) {
    co_return false;
  }
  std::string line;
  if (!co_await step(read_line(line), kRegistrationReplyTimeout, "registration")) co_return false;
  SupervisorSession::Reaction reaction;
  if (!react(line, reaction) || !session_.registered()) {
    close();
    co_return false;
  }
  for (const SupervisorClientMessage& ack : reaction.acks) {
    if (!co_await step(write_line(encode(ack)), kRegistrationReplyTimeout, "acknowledge")) {
      co_return false;
    }
  }
  co_return true;
}

asio::awaitable<void> SupervisorLink::keep(const CancelToken& stop) {
  co_await (read_directives() || send_heartbeats() || write_outbox() || stop.wait());
  // Acks still queued go out before the connection closes: a cancel
  // directive ends the Run at once, and the Supervisor should still hear
  // that it took effect.
  std::vector<std::string> queued;
  while (outbox_.try_receive(
      [&](error_code, std::string line) { queued.push_back(std::move(line)); })) {
  }
  for (std::string& line : queued) {
    error_code ec;
    if (socket_.is_open() && co_await bounded(write_line(std::move(line)), kFinalFlushLimit,
                                              CancelToken(), ec) != StepEnd::kDone) {
      break;
    }
  }
  close();
}

asio::awaitable<void> SupervisorLink::read_directives() {
  std::string line;
  while (true) {
    error_code ec = co_await read_line(line);
    if (ec == asio::error::operation_aborted) co_return;  // the session is being closed
    if (ec) {
      warn("session lost: " + describe(ec));
      co_return;
    }
    SupervisorSession::Reaction reaction;
    if (!react(line, reaction)) co_return;
    for (const SupervisorClientMessage& ack : reaction.acks) {
      co_await outbox_.async_send(error_code{}, encode(ack), asio::use_awaitable);
    }
  }
}

asio::awaitable<void> SupervisorLink::send_heartbeats() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto interval = heartbeat_interval(session_.bootstrap().attempt_ttl_ms);
  while (true) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    outbox_.try_send(error_code{}, encode(session_.heartbeat()));
  }
}

asio::awaitable<void> SupervisorLink::write_outbox() {
  while (true) {
    std::string line = co_await outbox_.async_receive(asio::use_awaitable);
    error_code ec = co_await write_line(std::move(line));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      warn("session lost: " + describe(ec));
      co_return;
    }
  }
}

}  // namespace drovar::wardel
