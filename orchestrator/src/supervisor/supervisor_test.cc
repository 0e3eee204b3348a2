#include "supervisor/supervisor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/log.h"
#include "run/supervisor_protocol.h"

namespace drovar {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A blocking client in the test thread, with every wait bounded.
class Client {
 public:
  explicit Client(const std::string& endpoint) {
    const std::string prefix = "tcp://127.0.0.1:";
    if (endpoint.rfind(prefix, 0) != 0) throw Error("unexpected endpoint " + endpoint);
    int port = std::stoi(endpoint.substr(prefix.size()));
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw os_error("socket", errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw os_error("connect", errno);
    }
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Sends what it can; the server may already have closed.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void send_line(const SupervisorClientMessage& m) { send(supervisor_line(m) + "\n"); }
  void send_line(std::string_view raw) { send(std::string(raw) + "\n"); }

  void close_write() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }

  enum class Kind { kLine, kClosed, kTimeout };
  struct Reply {
    Kind kind;
    std::string line;
  };

  // The next line from the server, the end of the connection, or a timeout.
  Reply next(std::chrono::milliseconds timeout = 3s) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
        Reply r{Kind::kLine, buffer_.substr(0, lf)};
        buffer_.erase(0, lf + 1);
        return r;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return {Kind::kTimeout, {}};
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready == 0) return {Kind::kTimeout, {}};
      if (ready < 0) continue;
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return {Kind::kClosed, std::move(buffer_)};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  SupervisorServerMessage next_message() {
    Reply r = next();
    if (r.kind != Kind::kLine) throw Error("expected a line from the Supervisor");
    return parse_supervisor_server_line(r.line);
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

SupervisorRegistration registration(const SupervisorHandle& h, std::string run_id,
                                    std::uint64_t lease_epoch = 7) {
  return {1, h.bootstrap().token, std::move(run_id), "attempt-1", lease_epoch};
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 3s) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Redirects standard error (where log events go) into a file while alive.
class StderrCapture {
 public:
  StderrCapture() {
    static bool logging = [] {
      ::setenv(log::kFilterVariable, "tressel_drovar::supervisor=debug", 1);
      log::init_logging(false);
      return true;
    }();
    (void)logging;
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    char name[] = "/tmp/drovar-supervisor-log-XXXXXX";
    int fd = ::mkstemp(name);
    path_ = name;
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::unlink(path_.c_str());
  }
  std::string text() const {
    std::fflush(stderr);
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::size_t count(const std::string& needle) const {
    std::string t = text();
    std::size_t n = 0;
    for (auto pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
    return n;
  }

 private:
  int saved_ = -1;
  std::string path_;
};

class SupervisorTest : public testing::Test {
 protected:
  SupervisorHandle start(SupervisorConfig config = {}) {
    return SupervisorHandle::start(pool_.get_executor(), config);
  }
  void stop(SupervisorHandle& h) {
    auto done = asio::co_spawn(pool_, h.stop(), asio::use_future);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    done.get();
  }
  asio::thread_pool pool_{2};
};

TEST_F(SupervisorTest, StartRefusesBadConfigurations) {
  struct Case {
    SupervisorConfig config;
    const char* error;
  };
  const Case cases[] = {
      {{2, 3}, "Supervisor network limit is too small for 3 quota slots"},
      {{0, 3}, "Supervisor network limit must be greater than zero"},
      {{10, 0}, "Supervisor quota slots must be non-zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    try {
      start(c.config);
      ADD_FAILURE() << "started";
    } catch (const Error& e) {
      EXPECT_EQ(e.render(), c.error);
    }
  }
}

TEST_F(SupervisorTest, BootstrapDescribesTheListener) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  SupervisorHandle h = start();
  const SupervisorBootstrap& b = h.bootstrap();
  EXPECT_TRUE(std::regex_match(b.endpoint, std::regex(R"(tcp://127\.0\.0\.1:[1-9][0-9]*)")))
      << b.endpoint;
  EXPECT_TRUE(std::regex_match(
      b.token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << b.token;
  EXPECT_GE(b.controller_epoch, static_cast<std::uint64_t>(before));
  EXPECT_LE(b.controller_epoch, static_cast<std::uint64_t>(before) + 5000);
  EXPECT_EQ(b.connect_timeout_ms, 500u);
  EXPECT_FALSE(b.attempt_registry_uri);
  EXPECT_EQ(b.attempt_ttl_ms, 15000u);
  SupervisorHandle other = start();
  EXPECT_NE(other.bootstrap().token, b.token);
  EXPECT_NE(other.bootstrap().endpoint, b.endpoint);
  stop(other);
  stop(h);
}

TEST_F(SupervisorTest, WithoutALimitRegisteredCarriesNoDirectives) {
  SupervisorHandle h = start();
  Client c(h.bootstrap().endpoint);
  c.send_line(registration(h, "run-a", 9));
  Client::Reply r = c.next();
  ASSERT_EQ(r.kind, Client::Kind::kLine);
  EXPECT_EQ(r.line, R"({"type":"registered","controller_epoch":)" +
                        std::to_string(h.bootstrap().controller_epoch) + R"(,"directives":[]})");
  auto record = h.connection("run-a");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->attempt_id, "attempt-1");
  EXPECT_EQ(record->lease_epoch, 9u);
  EXPECT_TRUE(record->active);
  EXPECT_GT(record->registered_at_unix_ms, 0u);
  stop(h);
}

TEST_F(SupervisorTest, RunsShareTheLimitAndGrantsAreNumberedInTurn) {
  SupervisorHandle h = start({100, 3});
  std::uint64_t epoch = h.bootstrap().controller_epoch;
  Client a(h.bootstrap().endpoint);
  a.send_line(registration(h, "run-a", 4));
  auto first = std::get<SupervisorRegistered>(a.next_message());
  Client b(h.bootstrap().endpoint);
  b.send_line(registration(h, "run-b", 5));
  auto second = std::get<SupervisorRegistered>(b.next_message());

  auto grant = [&](std::uint64_t lease, std::uint64_t seq) {
    return SupervisorDirectiveEnvelope{
        epoch, lease, seq,
        SupervisorNetworkQuotaGrant{std::to_string(epoch) + "-" + std::to_string(seq), epoch,
                                    18446744073709551615ull, {std::nullopt, std::nullopt, 33}}};
  };
  EXPECT_EQ(first, (SupervisorRegistered{epoch, {grant(4, 1)}}));
  EXPECT_EQ(second, (SupervisorRegistered{epoch, {grant(5, 2)}}));
  const auto& id1 = std::get<SupervisorNetworkQuotaGrant>(first.directives[0].directive).grant_id;
  const auto& id2 = std::get<SupervisorNetworkQuotaGrant>(second.directives[0].directive).grant_id;
  EXPECT_TRUE(id1.ends_with("-1")) << id1;
  EXPECT_TRUE(id2.ends_with("-2")) << id2;
  stop(h);
}

TEST_F(SupervisorTest, FirstMessageHeartbeatGetsAnErrorAndTheConnectionCloses) {
  SupervisorHandle h = start();
  Client c(h.bootstrap().endpoint);
  c.send_line(SupervisorHeartbeat{0});
  EXPECT_EQ(c.next_message(),
            SupervisorServerMessage(SupervisorErrorMessage{"first Supervisor message must be register"}));
  EXPECT_EQ(c.next().kind, Client::Kind::kClosed);
  stop(h);
}

TEST_F(SupervisorTest, WrongTokenGetsAuthenticationFailed) {
  SupervisorHandle h = start();
  Client c(h.bootstrap().endpoint);
  SupervisorRegistration reg = registration(h, "run-a");
  reg.token = "not-the-token";
  c.send_line(reg);
  EXPECT_EQ(c.next_message(),
            SupervisorServerMessage(SupervisorErrorMessage{"Supervisor authentication failed"}));
  EXPECT_EQ(c.next().kind, Client::Kind::kClosed);
  EXPECT_FALSE(h.connection("run-a"));
  stop(h);
}

TEST_F(SupervisorTest, ARunsOwnTokenRegistersThatRunOnlyAndOnlyUntilItIsRetired) {
  SupervisorHandle h = start();
  SupervisorBootstrap own = h.bootstrap_for_run("run-a");
  EXPECT_NE(own.token, h.bootstrap().token);
  EXPECT_EQ(own.endpoint, h.bootstrap().endpoint);
  auto reply_to = [&](std::string run_id, std::string token) {
    Client c(h.bootstrap().endpoint);
    c.send_line(SupervisorRegistration{1, std::move(token), std::move(run_id), "attempt-1", 1});
    return c.next_message();
  };
  const SupervisorServerMessage refused(SupervisorErrorMessage{"Supervisor authentication failed"});
  EXPECT_EQ(reply_to("run-b", own.token), refused);            // another Run
  EXPECT_EQ(reply_to("run-a", h.bootstrap().token), refused);  // the shared token
  EXPECT_TRUE(std::holds_alternative<SupervisorRegistered>(reply_to("run-a", own.token)));
  h.retire_run("run-a");
  EXPECT_EQ(reply_to("run-a", own.token), refused);  // after the Run ended
  stop(h);
}

TEST_F(SupervisorTest, AFloodOfSilentConnectionsIsBoundedAndARunStillRegisters) {
  SupervisorHandle h = start();
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 600; ++i) silent.push_back(std::make_unique<Client>(h.bootstrap().endpoint));
  // Long before their registration window ends, the oldest have given way.
  EXPECT_TRUE(eventually([&] { return h.live_connections() <= 256; }, 2s))
      << h.live_connections();
  Client c(h.bootstrap().endpoint);
  c.send_line(registration(h, "run-a"));
  EXPECT_TRUE(std::holds_alternative<SupervisorRegistered>(c.next_message()));
  stop(h);
}

TEST_F(SupervisorTest, ProtocolVersionTwoIsClosedWithoutAReply) {
  SupervisorHandle h = start();
  Client c(h.bootstrap().endpoint);
  SupervisorRegistration reg = registration(h, "run-a");
  reg.protocol_version = 2;
  c.send_line(reg);
  Client::Reply r = c.next();
  EXPECT_EQ(r.kind, Client::Kind::kClosed);
  EXPECT_EQ(r.line, "");
  stop(h);
}

TEST_F(SupervisorTest, UndecodableFirstLineClosesTheConnection) {
  SupervisorHandle h = start();
  for (const char* line : {"{not json", R"({"type":"register"})", "", R"({"type":"bye"})"}) {
    SCOPED_TRACE(line);
    Client c(h.bootstrap().endpoint);
    c.send_line(line);
    Client::Reply r = c.next();
    EXPECT_EQ(r.kind, Client::Kind::kClosed);
    EXPECT_EQ(r.line, "");
  }
  stop(h);
}

TEST_F(SupervisorTest, RegistrationAtTheLimitIsAcceptedAndOneByteMoreIsNot) {
  SupervisorHandle h = start();
  std::string line = supervisor_line(registration(h, "run-a"));
  // JSON allows trailing white space, so padding keeps the line valid.
  std::string at_limit = line + std::string(kSupervisorMaxLineBytes - line.size(), ' ');
  {
    Client c(h.bootstrap().endpoint);
    c.send(at_limit + "\n");
    auto reply = c.next_message();
    EXPECT_TRUE(std::holds_alternative<SupervisorRegistered>(reply));
  }
  {
    // No line feed and the connection left open: the limit alone ends it.
    Client c(h.bootstrap().endpoint);
    c.send(at_limit + " ");
    Client::Reply r = c.next(3s);
    EXPECT_EQ(r.kind, Client::Kind::kClosed);
  }
  stop(h);
}

TEST_F(SupervisorTest, OverLongClientFrameAfterRegistrationClosesTheConnection) {
  SupervisorHandle h = start();
  Client c(h.bootstrap().endpoint);
  c.send_line(registration(h, "run-a"));
  ASSERT_TRUE(std::holds_alternative<SupervisorRegistered>(c.next_message()));
  // Well past the limit, never terminated: the server must not wait for a line feed.
  c.send(std::string(kSupervisorMaxLineBytes + 1000, 'x'));
  EXPECT_EQ(c.next(3s).kind, Client::Kind::kClosed);
  EXPECT_TRUE(eventually([&] { return !h.connection("run-a")->active; }));
  stop(h);
}

TEST_F(SupervisorTest, HeartbeatsAndAcksUpdateTheRecordAndExtraRegisterIsIgnored) {
  SupervisorHandle h = start();
  Client c(h.bootstrap().endpoint);
  c.send_line(registration(h, "run-a", 3));
  ASSERT_TRUE(std::holds_alternative<SupervisorRegistered>(c.next_message()));
  std::uint64_t registered_at = h.connection("run-a")->registered_at_unix_ms;

  c.send_line(SupervisorHeartbeat{4});
  EXPECT_TRUE(eventually([&] { return h.connection("run-a")->last_applied_directive_seq == 4; }));
  c.send_line(SupervisorDirectiveAck{9, false});
  c.send_line(SupervisorDirectiveAck{6, true});
  EXPECT_TRUE(eventually([&] { return h.connection("run-a")->last_applied_directive_seq == 6; }));
  c.send_line(SupervisorDirectiveAck{5, true});
  c.send_line(registration(h, "run-a", 99));
  // Lines are handled in order, so once the end of input has closed the
  // session everything before it was handled; and nothing was sent back for
  // any of it, or that line would come before the close.
  c.close_write();
  EXPECT_EQ(c.next().kind, Client::Kind::kClosed);
  EXPECT_TRUE(eventually([&] { return !h.connection("run-a")->active; }, 60s));
  auto record = h.connection("run-a");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->last_applied_directive_seq, 6u);
  EXPECT_EQ(record->lease_epoch, 3u);
  EXPECT_EQ(record->registered_at_unix_ms, registered_at);
  EXPECT_GE(record->last_seen_unix_ms, registered_at);
  stop(h);
}

TEST_F(SupervisorTest, UndecodableLineAfterRegistrationClosesTheConnection) {
  SupervisorHandle h = start();
  Client c(h.bootstrap().endpoint);
  c.send_line(registration(h, "run-a"));
  ASSERT_TRUE(std::holds_alternative<SupervisorRegistered>(c.next_message()));
  c.send_line(R"({"type":"heartbeat"})");
  EXPECT_EQ(c.next().kind, Client::Kind::kClosed);
  EXPECT_TRUE(eventually([&] { return !h.connection("run-a")->active; }));
  stop(h);
}

TEST_F(SupervisorTest, CancelDirectiveReachesTheRegisteredRun) {
  SupervisorHandle h = start({100, 1});
  std::uint64_t epoch = h.bootstrap().controller_epoch;
  try {
    h.send_cancel("run-a");
    ADD_FAILURE() << "cancel queued before registration";
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "no Supervisor connection for Run run-a");
  }
  Client c(h.bootstrap().endpoint);
  c.send_line(registration(h, "run-a", 8));
  auto registered = std::get<SupervisorRegistered>(c.next_message());
  ASSERT_EQ(registered.directives.size(), 1u);
  EXPECT_EQ(registered.directives[0].directive_seq, 1u);

  EXPECT_EQ(h.send_cancel("run-a"), 2u);
  Client::Reply r = c.next();
  ASSERT_EQ(r.kind, Client::Kind::kLine);
  EXPECT_EQ(r.line, R"({"type":"directive","controller_epoch":)" + std::to_string(epoch) +
                        R"(,"lease_epoch":8,"directive_seq":2,"directive":{"kind":"cancel"}})");
  c.send_line(SupervisorDirectiveAck{2, true});
  EXPECT_TRUE(eventually([&] { return h.connection("run-a")->last_applied_directive_seq == 2; }));

  // Several in a row arrive in order.
  for (std::uint64_t seq = 3; seq < 6; ++seq) EXPECT_EQ(h.send_cancel("run-a"), seq);
  for (std::uint64_t seq = 3; seq < 6; ++seq) {
    auto m = std::get<SupervisorDirectiveEnvelope>(c.next_message());
    EXPECT_EQ(m, (SupervisorDirectiveEnvelope{epoch, 8, seq, SupervisorCancel{}}));
  }

  c.close();
  EXPECT_TRUE(eventually([&] { return !h.connection("run-a")->active; }));
  try {
    h.send_cancel("run-a");
    ADD_FAILURE() << "cancel queued after the connection ended";
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "Supervisor connection of Run run-a is not active");
  }
  stop(h);
}

TEST_F(SupervisorTest, ReRegisteredRunKeepsItsNewConnection) {
  SupervisorHandle h = start();
  Client old_conn(h.bootstrap().endpoint);
  old_conn.send_line(registration(h, "run-a", 1));
  ASSERT_TRUE(std::holds_alternative<SupervisorRegistered>(old_conn.next_message()));
  Client new_conn(h.bootstrap().endpoint);
  new_conn.send_line(registration(h, "run-a", 2));
  ASSERT_TRUE(std::holds_alternative<SupervisorRegistered>(new_conn.next_message()));
  old_conn.close();
  // The old connection's end has been handled once its task is gone.
  ASSERT_TRUE(eventually([&] { return h.live_connections() == 1; }, 60s));
  ASSERT_TRUE(h.connection("run-a"));
  EXPECT_TRUE(h.connection("run-a")->active);
  EXPECT_EQ(h.connection("run-a")->lease_epoch, 2u);
  h.send_cancel("run-a");
  auto m = std::get<SupervisorDirectiveEnvelope>(new_conn.next_message());
  EXPECT_EQ(m.lease_epoch, 2u);
  stop(h);
}

TEST_F(SupervisorTest, StopEndsPromptlyWithConnectionsOpen) {
  SupervisorHandle h = start({100, 2});
  Client registered(h.bootstrap().endpoint);
  registered.send_line(registration(h, "run-a"));
  ASSERT_TRUE(std::holds_alternative<SupervisorRegistered>(registered.next_message()));
  Client silent(h.bootstrap().endpoint);
  Client partial(h.bootstrap().endpoint);
  partial.send(R"({"type":"register",)");
  ASSERT_TRUE(eventually([&] { return h.live_connections() == 3; }, 60s));

  auto began = Clock::now();
  stop(h);
  EXPECT_LT(Clock::now() - began, 1s);
  // Every connection was closed, and the record is inactive.
  EXPECT_EQ(registered.next(1s).kind, Client::Kind::kClosed);
  EXPECT_EQ(silent.next(1s).kind, Client::Kind::kClosed);
  EXPECT_EQ(partial.next(1s).kind, Client::Kind::kClosed);
  EXPECT_FALSE(h.connection("run-a")->active);
  // Stopping again is harmless, and nothing listens any more.
  stop(h);
  EXPECT_THROW(Client(h.bootstrap().endpoint), Error);
}

TEST_F(SupervisorTest, DroppedHandleStopsTheSupervisor) {
  std::string endpoint;
  {
    SupervisorHandle h = start();
    endpoint = h.bootstrap().endpoint;
  }
  EXPECT_TRUE(eventually([&] {
    try {
      Client c(endpoint);
      return false;
    } catch (const Error&) {
      return true;
    }
  }));
}

TEST_F(SupervisorTest, SessionEndingErrorsAreLoggedAtDebugLevel) {
  StderrCapture capture;
  SupervisorHandle h = start();
  const std::string over_long(kSupervisorMaxLineBytes + 1, 'x');
  struct Case {
    std::function<void(Client&)> act;
    std::string error;
  };
  auto registered = [&](Client& c) {
    c.send_line(registration(h, "run-" + std::to_string(Clock::now().time_since_epoch().count())));
    ASSERT_TRUE(std::holds_alternative<SupervisorRegistered>(c.next_message()));
  };
  const Case cases[] = {
      {[](Client& c) { c.close_write(); }, "Wardel closed before registration"},
      {[](Client& c) { c.send_line(SupervisorHeartbeat{1}); },
       "first Supervisor message was not register"},
      {[&](Client& c) {
         auto reg = registration(h, "run-v2");
         reg.protocol_version = 2;
         c.send_line(reg);
       },
       "unsupported Supervisor protocol 2; expected 1"},
      {[&](Client& c) {
         auto reg = registration(h, "run-t");
         reg.token = "x";
         c.send_line(reg);
       },
       "Supervisor authentication failed"},
      {[](Client& c) { c.send_line(R"({"type":"register"})"); },
       "decode Wardel Supervisor registration: missing field `token`"},
      {[&](Client& c) { c.send(over_long); }, "Supervisor registration exceeds 65536 bytes"},
      {[&](Client& c) {
         registered(c);
         c.send(over_long);
       },
       "Supervisor client frame exceeds 65536 bytes"},
      {[&](Client& c) {
         registered(c);
         c.send_line(R"({"type":"ack","applied":true})");
       },
       "missing field `directive_seq`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Client client(h.bootstrap().endpoint);
    c.act(client);
    Client::Reply r;
    do {
      r = client.next();
    } while (r.kind == Client::Kind::kLine);
    EXPECT_EQ(r.kind, Client::Kind::kClosed);
    std::string line = "tressel_drovar::supervisor: Wardel Supervisor session ended error=" + c.error;
    EXPECT_TRUE(eventually([&] { return capture.count(line + "\n") == 1; })) << capture.text();
  }
  // A Run that closes after registering, and one ended by the stop, log nothing.
  {
    Client client(h.bootstrap().endpoint);
    registered(client);
    client.close_write();
    EXPECT_EQ(client.next().kind, Client::Kind::kClosed);
  }
  Client open(h.bootstrap().endpoint);
  registered(open);
  stop(h);
  EXPECT_EQ(capture.count("Wardel Supervisor session ended"), std::size(cases)) << capture.text();
}

// The listener's descriptor, found by its port.
int listener_fd(const SupervisorHandle& h) {
  int port = std::stoi(h.bootstrap().endpoint.substr(h.bootstrap().endpoint.rfind(':') + 1));
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.sin_family == AF_INET && ntohs(addr.sin_port) == port &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) == 0 && listening) {
      return fd;
    }
  }
  return -1;
}

TEST_F(SupervisorTest, AcceptFailureSurfacesAtStop) {
  SupervisorHandle h = start();
  Client c(h.bootstrap().endpoint);
  c.send_line(registration(h, "run-a"));
  ASSERT_TRUE(std::holds_alternative<SupervisorRegistered>(c.next_message()));
  int fd = listener_fd(h);
  ASSERT_GE(fd, 0);
  // Linux fails a pending and every later accept on a listener shut down for reading.
  ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);
  // The accept loop is over, but the registered Run is still served.
  ASSERT_TRUE(eventually([&] { return !h.accepting(); }, 60s));
  EXPECT_EQ(h.send_cancel("run-a"), 1u);
  EXPECT_TRUE(std::holds_alternative<SupervisorDirectiveEnvelope>(c.next_message()));
  auto done = asio::co_spawn(pool_, h.stop(), asio::use_future);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  try {
    done.get();
    ADD_FAILURE() << "stop did not report the accept failure";
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "accept Wardel Supervisor connection: Invalid argument");
  }
  EXPECT_EQ(c.next().kind, Client::Kind::kClosed);
}

TEST_F(SupervisorTest, SilentClientIsDroppedAfterFiveSeconds) {
  StderrCapture capture;
  SupervisorHandle h = start();
  Client c(h.bootstrap().endpoint);
  auto began = Clock::now();
  Client::Reply r = c.next(8s);
  auto waited = Clock::now() - began;
  EXPECT_EQ(r.kind, Client::Kind::kClosed);
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 6500ms);
  EXPECT_TRUE(eventually([&] {
    return capture.count("session ended error=Wardel did not register within five seconds") == 1;
  }));
  stop(h);
}

}  // namespace
}  // namespace drovar
