#include "supervisor/supervisor.h"

#include <chrono>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async_error.h"
#include "base/cancel_token.h"
#include "base/clock.h"
#include "base/deadline_race.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/line_reader.h"
#include "base/log.h"
#include "run/supervisor_protocol.h"
#include "supervisor/connection_registry.h"

namespace drovar {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr log::Target kLog("tressel_drovar::supervisor");

constexpr auto kRegistrationWindow = std::chrono::seconds(5);
// Connections that have not registered yet. The listener is on loopback,
// open to every local user, and each such connection holds a read buffer for
// up to the registration window: past the cap the oldest gives way to a new
// one, so a flood costs bounded memory, and a Run, which registers the moment
// it connects, still gets in.
constexpr std::size_t kMaxUnregistered = 256;
constexpr std::size_t kDirectiveQueueCapacity = 32;

using DirectiveChannel = asio::experimental::concurrent_channel<void(
    boost::system::error_code, SupervisorDirectiveEnvelope)>;

// Connections are read with the limit enforced while reading (base's line reader).
using ConnectionReader = LineReader<tcp::socket>;

asio::awaitable<LineRead> read_connection_line(ConnectionReader& reader) {
  return with_context_async("read Wardel Supervisor connection", reader.read_line());
}

// Every server message is one line, written whole.
asio::awaitable<void> write_message(tcp::socket& socket, const SupervisorServerMessage& message) {
  std::string line = supervisor_line(message);
  line.push_back('\n');
  auto [ec, n] =
      co_await asio::async_write(socket, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  if (ec) throw Error(ec.message()).with_context("write Wardel Supervisor message");
}

}  // namespace

struct SupervisorHandle::Shared {
  Shared(SupervisorConfig c, SupervisorBootstrap b)
      : config(c), bootstrap(std::move(b)), registry(bootstrap.controller_epoch) {}

  void connection_started() {
    std::lock_guard lock(mu);
    ++live_connections;
  }

  void connection_ended() {
    bool idle;
    {
      std::lock_guard lock(mu);
      --live_connections;
      idle = !accepting && live_connections == 0;
    }
    if (idle) drained.cancel();
  }

  void accept_ended(std::optional<Error> failure) {
    bool idle;
    {
      std::lock_guard lock(mu);
      accept_failure = std::move(failure);
      accepting = false;
      idle = live_connections == 0;
    }
    if (idle) drained.cancel();
    accept_finished.cancel();
  }

  // The token a registration of `run_id` must carry: the Run's own while it
  // has one, else the Supervisor's.
  std::string expected_token(std::string_view run_id) {
    std::lock_guard lock(mu);
    auto it = run_tokens.find(run_id);
    return it == run_tokens.end() ? bootstrap.token : it->second;
  }

  // Notes a connection that has yet to register; returns its id for
  // leave_unregistered. At the cap the oldest one is stopped to make room.
  std::uint64_t add_unregistered(CancelToken connection_stop) {
    std::optional<CancelToken> evicted;
    std::uint64_t id;
    {
      std::lock_guard lock(mu);
      if (unregistered.size() >= kMaxUnregistered) {
        evicted = unregistered.front().second;
        unregistered.pop_front();
      }
      id = next_unregistered_id++;
      unregistered.emplace_back(id, std::move(connection_stop));
    }
    // Outside the lock: cancelling runs the connection's callbacks.
    if (evicted) evicted->cancel();
    return id;
  }

  void leave_unregistered(std::uint64_t id) {
    std::lock_guard lock(mu);
    unregistered.remove_if([id](const auto& entry) { return entry.first == id; });
  }

  const SupervisorConfig config;
  const SupervisorBootstrap bootstrap;
  ConnectionRegistry registry;

  CancelToken stop;             // cancelled by stop() and by the handle's destructor
  CancelToken accept_finished;  // cancelled once the accept loop has ended
  CancelToken drained;          // cancelled once no connection task is left after it

  std::mutex mu;  // guards the six below
  std::optional<Error> accept_failure;
  std::size_t live_connections = 0;
  bool accepting = true;
  std::map<std::string, std::string, std::less<>> run_tokens;  // Run id → its own token
  std::list<std::pair<std::uint64_t, CancelToken>> unregistered;  // oldest first
  std::uint64_t next_unregistered_id = 1;
};

namespace {

using Shared = SupervisorHandle::Shared;

// What a connection knows about itself once registered.
struct SessionState {
  std::uint64_t unregistered_id = 0;  // in Shared::unregistered until registered
  std::string run_id;
  std::uint64_t connection_id = 0;  // 0 until registered
  std::shared_ptr<DirectiveChannel> queue;
};

// After registration, client side: records heartbeats and acks until the client closes.
asio::awaitable<void> read_client_messages(ConnectionReader& reader, ConnectionRegistry& registry,
                                           const SessionState& session) {
  for (;;) {
    LineRead line = co_await read_connection_line(reader);
    if (line.kind == LineRead::Kind::kEnd) co_return;
    if (line.kind == LineRead::Kind::kTooLong) {
      throw Error("Supervisor client frame exceeds " + std::to_string(kSupervisorMaxLineBytes) +
                  " bytes");
    }
    SupervisorClientMessage message = parse_supervisor_client_line(line.text);
    registry.update(session.run_id, session.connection_id, message, unix_millis_now());
  }
}

// After registration, server side: sends each queued directive as a `directive` message.
asio::awaitable<void> forward_directives(tcp::socket& socket, DirectiveChannel& queue) {
  for (;;) {
    auto [ec, envelope] = co_await queue.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // closed
    co_await write_message(socket, envelope);
  }
}

// One connection from its first line to its end. Returns when the client
// closes after registering; throws the
// error that ends the connection otherwise.
asio::awaitable<void> run_session(Shared& shared, tcp::socket& socket, SessionState& session) {
  ConnectionReader reader(socket, kSupervisorMaxLineBytes);

  // 1. The first line, within the registration window.
  LineRead first;
  {
    auto raced = co_await race_deadline(read_connection_line(reader), kRegistrationWindow);
    if (raced.end == RaceEnd::kTimedOut) throw Error("Wardel did not register within five seconds");
    if (raced.settled.error) throw std::move(*raced.settled.error);
    first = std::move(*raced.settled.value);
  }
  if (first.kind == LineRead::Kind::kEnd) throw Error("Wardel closed before registration");
  if (first.kind == LineRead::Kind::kTooLong) {
    throw Error("Supervisor registration exceeds " + std::to_string(kSupervisorMaxLineBytes) +
                " bytes");
  }

  // 2. to 5.
  SupervisorClientMessage message = with_context(
      "decode Wardel Supervisor registration", [&] { return parse_supervisor_client_line(first.text); });
  const auto* claimed = std::get_if<SupervisorRegistration>(&message);
  FirstMessageVerdict verdict =
      judge_first_message(message, shared.expected_token(claimed ? claimed->run_id : ""));
  if (!verdict.registration) {
    if (verdict.reply) co_await write_message(socket, *verdict.reply);
    throw Error(verdict.failure);
  }
  const SupervisorRegistration& registration = *verdict.registration;

  // 6. The directive queue and the grant.
  session.queue = std::make_shared<DirectiveChannel>(socket.get_executor(), kDirectiveQueueCapacity);
  SupervisorRegistered registered{shared.registry.controller_epoch(), {}};
  if (auto share = grant_bytes_per_second(shared.config)) {
    registered.directives.push_back(
        network_quota_grant(shared.registry.controller_epoch(), registration.lease_epoch,
                            shared.registry.next_directive_seq(), *share));
  }

  // 7. Record, then answer.
  session.run_id = registration.run_id;
  session.connection_id = shared.registry.add(
      registration.run_id, registration, unix_millis_now(),
      [queue = session.queue](SupervisorDirectiveEnvelope envelope) {
        return queue->try_send(boost::system::error_code{}, std::move(envelope));
      });
  shared.leave_unregistered(session.unregistered_id);
  co_await write_message(socket, registered);

  // 8. Whichever side ends first ends the connection.
  auto ended = co_await (settle(read_client_messages(reader, shared.registry, session)) ||
                         settle(forward_directives(socket, *session.queue)));
  std::optional<Error> failure = std::visit([](auto& f) { return std::move(f.error); }, ended);
  if (failure) throw std::move(*failure);
}

asio::awaitable<void> serve_connection(std::shared_ptr<Shared> shared, tcp::socket socket,
                                       CancelToken stop, std::uint64_t unregistered_id) {
  SessionState session;
  session.unregistered_id = unregistered_id;
  // 9. Runs however the task ends, even when its frame is destroyed unfinished.
  struct Finish {
    Shared& shared;
    SessionState& session;
    ~Finish() {
      if (session.connection_id != 0) {
        shared.registry.deactivate(session.run_id, session.connection_id);
      }
      if (session.queue) session.queue->close();
      shared.leave_unregistered(session.unregistered_id);
      shared.connection_ended();
    }
  } finish{*shared, session};

  // Stopping ends the session without an error of its own.
  std::optional<Error> failure;
  auto ended = co_await (settle(run_session(*shared, socket, session)) || stop.wait());
  if (ended.index() == 0) failure = std::move(std::get<0>(ended).error);
  boost::system::error_code ignored;
  socket.close(ignored);
  if (failure) kLog.debug("Wardel Supervisor session ended", {{"error", failure->render()}});
}

// Returns the accept failure that ended the loop, or nothing when stopped.
asio::awaitable<std::optional<Error>> accept_loop(std::shared_ptr<Shared> shared,
                                                  tcp::acceptor acceptor,
                                                  asio::any_io_executor executor) {
  for (;;) {
    asio::any_io_executor connection_strand = asio::make_strand(executor);
    auto raced = co_await (acceptor.async_accept(connection_strand,
                                                 asio::as_tuple(asio::use_awaitable)) ||
                           shared->stop.wait());
    if (raced.index() == 1) co_return std::nullopt;
    auto [ec, socket] = std::move(std::get<0>(raced));
    if (ec) co_return Error(ec.message()).with_context("accept Wardel Supervisor connection");
    shared->connection_started();
    CancelToken connection_stop = shared->stop.child();
    std::uint64_t unregistered_id = shared->add_unregistered(connection_stop);
    spawn_logged(connection_strand,
                 serve_connection(shared, std::move(socket), connection_stop, unregistered_id),
                 kLog, "Wardel Supervisor connection task failed");
  }
}

}  // namespace

SupervisorHandle SupervisorHandle::start(const asio::any_io_executor& executor,
                                         SupervisorConfig config) {
  if (auto problem = supervisor_config_problem(config)) throw Error(*problem);

  asio::any_io_executor accept_strand = asio::make_strand(executor);
  tcp::acceptor acceptor(accept_strand);
  try {
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen();
    endpoint = acceptor.local_endpoint();
    auto shared = std::make_shared<Shared>(
        config, supervisor_bootstrap(endpoint.port(), uuid_v4(),
                                     controller_epoch_at(unix_millis_now())));
    asio::co_spawn(accept_strand, accept_loop(shared, std::move(acceptor), executor),
                   [shared](std::exception_ptr escaped, std::optional<Error> failure) {
                     if (escaped) {
                       try {
                         std::rethrow_exception(escaped);
                       } catch (...) {
                         failure = current_error().with_context("join embedded Drovar Supervisor");
                       }
                     }
                     shared->accept_ended(std::move(failure));
                   });
    return SupervisorHandle(std::move(shared));
  } catch (const boost::system::system_error& e) {
    throw Error(e.code().message()).with_context("bind embedded Drovar Supervisor");
  }
}

SupervisorHandle::SupervisorHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
SupervisorHandle::SupervisorHandle(SupervisorHandle&&) noexcept = default;

SupervisorHandle& SupervisorHandle::operator=(SupervisorHandle&& other) noexcept {
  if (this != &other) {
    if (shared_) shared_->stop.cancel();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

SupervisorHandle::~SupervisorHandle() {
  if (shared_) shared_->stop.cancel();
}

const SupervisorBootstrap& SupervisorHandle::bootstrap() const { return shared_->bootstrap; }

SupervisorBootstrap SupervisorHandle::bootstrap_for_run(const std::string& run_id) {
  SupervisorBootstrap own = shared_->bootstrap;
  own.token = uuid_v4();
  std::lock_guard lock(shared_->mu);
  shared_->run_tokens[run_id] = own.token;
  return own;
}

void SupervisorHandle::retire_run(std::string_view run_id) {
  std::lock_guard lock(shared_->mu);
  if (auto it = shared_->run_tokens.find(run_id); it != shared_->run_tokens.end()) {
    shared_->run_tokens.erase(it);
  }
}

std::uint64_t SupervisorHandle::send_cancel(std::string_view run_id) {
  return shared_->registry.send(run_id, SupervisorCancel{});
}

std::optional<SupervisorConnectionRecord> SupervisorHandle::connection(
    std::string_view run_id) const {
  return shared_->registry.find(run_id);
}

std::size_t SupervisorHandle::live_connections() const {
  std::lock_guard lock(shared_->mu);
  return shared_->live_connections;
}

bool SupervisorHandle::accepting() const {
  std::lock_guard lock(shared_->mu);
  return shared_->accepting;
}

asio::awaitable<void> SupervisorHandle::stop() {
  if (!shared_) co_return;
  // A copy, so the wait survives the handle being moved meanwhile.
  std::shared_ptr<Shared> shared = shared_;
  shared->stop.cancel();
  co_await shared->accept_finished.wait();
  co_await shared->drained.wait();
  std::optional<Error> failure;
  {
    std::lock_guard lock(shared->mu);
    failure = shared->accept_failure;
  }
  if (failure) throw std::move(*failure);
}

}  // namespace drovar
