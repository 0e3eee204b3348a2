// The store's endpoint over real loopback sockets: every operation through the
// real client, and hostile input through raw sockets.
#include "annalet/src/control_server.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <thread>

#include "annalet/src/sqlite_control_store.h"
#include "base/error.h"
#include "base/fs.h"
#include "control/control_client.h"

namespace drovar::annalet {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;

class ServerTest : public ::testing::Test {
 protected:
  explicit ServerTest(ServerLimits limits = {})
      : store_(SqliteControlStore::open(dir_.path() / "run-control")),
        server_(io_, *store_, "the-token", tcp::endpoint(asio::ip::address_v4::loopback(), 0),
                limits),
        client_(server_.local_endpoint(), "the-token", nullptr) {
    server_.start();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ServerTest() override {
    asio::post(io_, [this] { server_.stop(); });
    thread_.join();
  }

  template <typename T>
  T call(std::function<asio::awaitable<T>(AnnaletControlClient&)> op,
         AnnaletControlClient* client = nullptr) {
    asio::io_context io;
    auto future = asio::co_spawn(io, op(client ? *client : client_), asio::use_future);
    io.run();
    return future.get();
  }

  std::string failure_of(std::function<asio::awaitable<void>(AnnaletControlClient&)> op,
                         AnnaletControlClient* client = nullptr) {
    try {
      call<void>(op, client);
    } catch (const Error& e) {
      return e.render();
    }
    return "(no failure)";
  }

  // Sends `bytes` on a new connection, half-closes it, and returns all it
  // gets back until the server closes.
  std::string raw_exchange(const std::string& bytes) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(server_.local_endpoint());
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(bytes), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    std::string reply;
    asio::read(socket, asio::dynamic_buffer(reply), ec);
    return reply;
  }

  // Runs `clients` requests at once, each `request(i)` on its own connection,
  // and returns how many were answered.
  int answered_of(int clients, std::function<asio::awaitable<void>(int)> request) {
    asio::io_context io;
    int answered = 0;
    for (int i = 0; i < clients; ++i) {
      asio::co_spawn(
          io,
          [&request, i, &answered]() -> asio::awaitable<void> {
            co_await request(i);
            ++answered;
          },
          [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
          });
    }
    io.run();
    return answered;
  }

  // The store still answers and its records are whole.
  void expect_still_serving() {
    auto runs = call<std::vector<RunControlRecord>>(
        [](AnnaletControlClient& c) { return c.list_runs(); });
    for (const auto& run : runs) EXPECT_FALSE(run.run_id.empty());
  }

  TempDir dir_ = TempDir::create("annalet-server-test-");
  asio::io_context io_;
  std::unique_ptr<SqliteControlStore> store_;
  ControlServer server_;
  AnnaletControlClient client_;
  std::thread thread_;
};

TEST_F(ServerTest, EveryOperationAndOutcomeThroughTheClient) {
  using C = AnnaletControlClient;
  auto acquire = [&](std::string owner) {
    return call<LeaseAcquireOutcome>([owner](C& c) { return c.acquire_lease("r", "t", owner, 60000); });
  };
  auto first = acquire("me");
  ASSERT_TRUE(std::holds_alternative<LeaseAcquired>(first));
  EXPECT_EQ(std::get<LeaseAcquired>(first).lease.epoch, 1u);
  auto held = acquire("other");
  ASSERT_TRUE(std::holds_alternative<LeaseHeld>(held));
  EXPECT_EQ(std::get<LeaseHeld>(held).lease.owner, "me");
  auto taken = call<LeaseAcquireOutcome>([](C& c) { return c.takeover_lease("r", "t", "other", 60000); });
  ASSERT_TRUE(std::holds_alternative<LeaseAcquired>(taken));
  EXPECT_EQ(std::get<LeaseAcquired>(taken).lease.epoch, 2u);

  EXPECT_FALSE(call<bool>([](C& c) { return c.renew_lease("r", 1, "me", 60000); }));
  EXPECT_TRUE(call<bool>([](C& c) { return c.renew_lease("r", 2, "other", 60000); }));
  EXPECT_TRUE(call<bool>([](C& c) { return c.publish_attempt_active("r", "a2", 2, 60000); }));
  EXPECT_TRUE(call<bool>([](C& c) { return c.heartbeat_attempt("r", "a2", 2, 60000); }));
  EXPECT_TRUE(call<bool>([](C& c) { return c.bind_attempt("r", 2, "a2"); }));
  EXPECT_FALSE(call<bool>([](C& c) { return c.bind_attempt("r", 2, "a3"); }));
  EXPECT_TRUE(call<bool>([](C& c) {
    return c.publish_attempt_terminal("r", "a2", 2, OrderedJson{{"result", {{"ok", true}}}});
  }));
  auto attempt = call<std::optional<AttemptRecord>>([](C& c) { return c.get_attempt("r"); });
  ASSERT_TRUE(attempt);
  EXPECT_EQ(attempt->state, AttemptState::kTerminal);

  RunCommit commit{"r", "t", "a2", 2, RunState::kCompleted, std::nullopt, "sha256:aa"};
  auto commit_with = [&](RunCommit c) {
    return call<CommitRunOutcome>([c](C& client) { return client.commit_run(c); });
  };
  RunCommit stale = commit;
  stale.lease_epoch = 1;
  auto s = commit_with(stale);
  ASSERT_TRUE(std::holds_alternative<CommitStaleLease>(s));
  EXPECT_EQ(std::get<CommitStaleLease>(s).current_epoch, 2u);
  EXPECT_TRUE(std::holds_alternative<CommitCommitted>(commit_with(commit)));
  EXPECT_TRUE(std::holds_alternative<CommitAlreadyCommitted>(commit_with(commit)));
  RunCommit other = commit;
  other.result_digest = "sha256:bb";
  auto conflict = commit_with(other);
  ASSERT_TRUE(std::holds_alternative<CommitConflict>(conflict));
  EXPECT_EQ(std::get<CommitConflict>(conflict).existing.commit.result_digest, "sha256:aa");
  EXPECT_TRUE(std::holds_alternative<LeaseAlreadyCommitted>(acquire("late")));

  auto run = call<std::optional<RunControlRecord>>([](C& c) { return c.get_run("r"); });
  ASSERT_TRUE(run && run->commit && run->lease);
  EXPECT_EQ(run->lease->attempt_id, "a2");
  EXPECT_EQ(call<std::vector<RunControlRecord>>([](C& c) { return c.list_runs(); }).size(), 1u);

  TrajectoryAppendRequest append{"file:///x", "agent", "s", std::nullopt,
                                 OrderedJson::array({{{"a", 1}}, {{"b", 2}}}), "lance"};
  auto appended = call<TrajectoryAppendResponse>([append](C& c) { return c.append_trajectory(append); });
  EXPECT_EQ(appended.accepted_records, 2u);
  EXPECT_EQ(appended.session_id, "s");

  // A refused request is the store's error, and the client stays usable.
  RunCommit running = commit;
  running.run_id = "r2";
  running.lease_epoch = 1;
  running.state = RunState::kRunning;
  call<LeaseAcquireOutcome>([](C& c) { return c.acquire_lease("r2", "t2", "me", 60000); });
  EXPECT_EQ(failure_of([running](C& c) -> asio::awaitable<void> { co_await c.commit_run(running); }),
            "Annalet: a RunCommit must be completed, failed or cancelled, not running");
  EXPECT_TRUE(call<bool>([](C& c) { return c.renew_lease("r2", 1, "me", 60000); }));
}

TEST_F(ServerTest, WithoutTheRightTokenNothingChanges) {
  AnnaletControlClient wrong(server_.local_endpoint(), "not-the-token", nullptr);
  AnnaletControlClient empty(server_.local_endpoint(), "", nullptr);
  for (AnnaletControlClient* c : {&wrong, &empty}) {
    EXPECT_EQ(failure_of(
                  [](AnnaletControlClient& c) -> asio::awaitable<void> {
                    co_await c.acquire_lease("r", "t", "thief", 60000);
                  },
                  c),
              "Annalet: authentication failed: missing or wrong auth_token");
  }
  std::string reply = raw_exchange(
      R"({"version":2,"request_id":3,"request":{"type":"acquire_lease","payload":)"
      R"({"run_id":"r","task_id":null,"owner":"x","ttl_ms":1}}})"
      "\n");
  EXPECT_NE(reply.find("authentication failed"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"("request_id":3)"), std::string::npos) << reply;
  EXPECT_TRUE(call<std::vector<RunControlRecord>>(
                  [](AnnaletControlClient& c) { return c.list_runs(); })
                  .empty());
}

TEST_F(ServerTest, BadFramesGetAnErrorOrAClosedConnection) {
  const std::string token = R"("auth_token":"the-token")";
  struct Case {
    const char* what;
    std::string bytes;
    std::string answer_part;  // empty: closed without an answer is fine too
  };
  const std::vector<Case> cases = {
      {"garbage", "\x01\x02 not json\n", "invalid request envelope"},
      {"no line feed", R"({"version":2)", "invalid request envelope"},
      {"empty line", "\n", "invalid request envelope"},
      {"invalid UTF-8", "{\"version\":2,\"request_id\":1," + token + ",\"x\":\"\xc3\x28\"}\n",
       "invalid request envelope"},
      {"deep nesting",
       "{\"version\":2,\"request_id\":1," + token + ",\"request\":" + std::string(100000, '[') +
           "\n",
       "nesting exceeds"},
      {"unknown type",
       "{\"version\":2,\"request_id\":1," + token + R"(,"request":{"type":"drop_tables"}})" + "\n",
       "unknown request type `drop_tables`"},
      {"wrong payload type",
       "{\"version\":2,\"request_id\":1," + token +
           R"(,"request":{"type":"renew_lease","payload":{"run_id":"r","epoch":"1","owner":"o","ttl_ms":1}}})" +
           "\n",
       "invalid type for `epoch`"},
      {"payload not an object",
       "{\"version\":2,\"request_id\":1," + token +
           R"(,"request":{"type":"get_run","payload":[1]}})" + "\n",
       "payload"},
      {"huge number",
       "{\"version\":2,\"request_id\":1," + token +
           R"(,"request":{"type":"bind_attempt","payload":{"run_id":"r","epoch":1e999,"attempt_id":"a"}}})" +
           "\n",
       "invalid request"},
      {"old version",
       "{\"version\":1,\"request_id\":9," + token + R"(,"request":{"type":"ping"}})" + "\n",
       "unsupported Annalet control version 1"},
      {"frame over the limit",
       "{\"version\":2,\"request_id\":1," + token + "," +
           std::string(kControlMaxFrameBytes + 10, ' ') + "\n",
       "Annalet request frame exceeds 8388608 bytes"},
      {"token too late", std::string(kAuthPrefixBytes, ' ') + "{" + token + "}\n",
       "no auth_token in the first 4096 bytes"},
  };
  for (const auto& c : cases) {
    std::string reply = raw_exchange(c.bytes);
    if (!reply.empty() || !c.answer_part.empty()) {
      EXPECT_NE(reply.find(c.answer_part), std::string::npos) << c.what << ": " << reply;
      EXPECT_NE(reply.find(R"("type":"error")"), std::string::npos) << c.what << ": " << reply;
    }
  }
  expect_still_serving();
}

TEST(FramePrefix, TheTokenMustComeWithinThePrefix) {
  struct Case {
    std::string received;
    FramePrefix expected;
  };
  const std::string tok = "0123456789abcdef";
  const std::vector<Case> cases = {
      {"", FramePrefix::kNeedMore},
      {R"({"version":2,"request_id":1,"auth_token":")", FramePrefix::kNeedMore},
      {R"({"version":2,"request_id":1,"auth_token":")" + tok, FramePrefix::kAuthenticated},
      {R"({"auth_token":")" + tok.substr(0, 8), FramePrefix::kNeedMore},  // half a token
      {"{\"x\":1}\n" + tok, FramePrefix::kEnded},                 // a short frame is judged whole
      {std::string(64, ' ') + tok, FramePrefix::kAuthenticated},  // ends right at the limit
      {std::string(65, ' ') + tok, FramePrefix::kRefused},        // one byte too late
      {std::string(80, ' '), FramePrefix::kRefused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge_frame_prefix(c.received, tok, 80), c.expected) << c.received;
  }
}

class ShortWindowTest : public ServerTest {
 protected:
  ShortWindowTest()
      : ServerTest(ServerLimits{.max_connections = 64,
                                .auth_window = std::chrono::milliseconds(300),
                                .read_window = std::chrono::milliseconds(600)}) {}
};

TEST_F(ShortWindowTest, AClientThatDribblesWithoutTheTokenIsDropped) {
  asio::io_context io;
  tcp::socket slow(io);
  slow.connect(server_.local_endpoint());
  auto started = std::chrono::steady_clock::now();
  boost::system::error_code ec;
  // One byte every 50 ms, well inside any per-read timeout, never the token.
  for (int i = 0; i < 40 && !ec; ++i) {
    asio::write(slow, asio::buffer(std::string(" ")), ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string rest;
  asio::read(slow, asio::dynamic_buffer(rest), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_EQ(rest, "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST_F(ServerTest, AFrameWithoutTheTokenIsRefusedBeforeItsBulkIsRead) {
  // The prefix alone, then the client waits for an answer: it comes at once,
  // without the megabytes a frame may still hold.
  asio::io_context io;
  tcp::socket s(io);
  s.connect(server_.local_endpoint());
  asio::write(
      s, asio::buffer(R"({"version":2,"request_id":5,"x":")" + std::string(kAuthPrefixBytes, 'a')));
  std::string reply;
  boost::system::error_code ec;
  asio::read_until(s, asio::dynamic_buffer(reply), '\n', ec);
  EXPECT_NE(reply.find("authentication failed"), std::string::npos) << ec.message() << reply;
  expect_still_serving();
}

TEST_F(ServerTest, LargeAuthenticatedFramesAreAllAnsweredWhileOnlyAFewGrowAtOnce) {
  // More 6 MiB requests at once than there are large-frame slots: the others
  // wait their turn and every one is answered.
  constexpr int kClients = 10;
  EXPECT_EQ(answered_of(kClients,
                        [this](int i) -> asio::awaitable<void> {
                          std::string run_id = "big" + std::to_string(i);
                          OrderedJson result{{"blob", std::string(6 << 20, 'x')}};
                          co_await client_.publish_attempt_active(run_id, "a", 1, 60000);
                          co_await client_.publish_attempt_terminal(run_id, "a", 1,
                                                                    std::move(result));
                        }),
            kClients);
}

TEST_F(ShortWindowTest, HalfAFrameHeldOpenIsDroppedAndOthersAreServed) {
  asio::io_context io;
  tcp::socket silent(io);
  silent.connect(server_.local_endpoint());
  asio::write(silent, asio::buffer(std::string(R"({"version":2,"request_id":)")));
  // Served meanwhile.
  expect_still_serving();
  // The window ends the half frame: the server closes without an answer.
  std::string rest;
  boost::system::error_code ec;
  asio::read(silent, asio::dynamic_buffer(rest), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(rest, "");
}

TEST_F(ShortWindowTest, AClientThatNeverReadsALargeAnswerIsDroppedAndOthersAreServed) {
  // An answer of megabytes, more than the kernel buffers between the two
  // ends: the server has to wait for the client to read it, and this client
  // never does.
  ASSERT_TRUE(call<bool>([](AnnaletControlClient& c) -> asio::awaitable<bool> {
    co_await c.acquire_lease("big", "t", "me", 60000);
    co_return co_await c.publish_attempt_terminal("big", "a", 1,
                                                  OrderedJson{{"blob", std::string(7 << 20, 'x')}});
  }));
  asio::io_context io;
  tcp::socket stalled(io);
  stalled.connect(server_.local_endpoint());
  asio::write(stalled, asio::buffer(std::string(
                           R"({"version":2,"request_id":4,"auth_token":"the-token",)"
                           R"("request":{"type":"get_attempt","payload":{"run_id":"big"}}})"
                           "\n")));
  // Served meanwhile.
  expect_still_serving();
  // The window ends the answer half way. Nothing shows that on this end
  // until it reads, and reading would let the answer through: so the client
  // stays away well past the window, then takes what was sent.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::string got;
  boost::system::error_code ec;
  asio::read(stalled, asio::dynamic_buffer(got), ec);
  EXPECT_FALSE(got.ends_with("}\n")) << got.size() << " bytes, the whole answer";
}

TEST_F(ServerTest, AFloodOfSilentConnectionsPastTheCapDoesNotShutOthersOut) {
  // Four times the cap of connections that never send a byte, held open for
  // far longer than the request below may take.
  asio::io_context io;
  std::vector<tcp::socket> silent;
  for (int i = 0; i < 1024; ++i) {
    silent.emplace_back(io);
    silent.back().connect(server_.local_endpoint());
  }
  auto started = std::chrono::steady_clock::now();
  expect_still_serving();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(ServerTest, ThousandsOfConnectionsAtOnce) {
  // Many clients at once: every request is answered.
  constexpr int kClients = 2000;
  EXPECT_EQ(answered_of(kClients,
                        [this](int i) -> asio::awaitable<void> {
                          std::string run_id = "r" + std::to_string(i % 50);
                          co_await client_.acquire_lease(run_id, std::nullopt,
                                                         "o" + std::to_string(i), 60000);
                        }),
            kClients);
  auto runs = call<std::vector<RunControlRecord>>(
      [](AnnaletControlClient& c) { return c.list_runs(); });
  EXPECT_EQ(runs.size(), 50u);
  for (const auto& run : runs) EXPECT_EQ(run.lease->epoch, 1u);  // one grant per Run
}

TEST(ServerSetup, ANonLoopbackAddressIsRefused) {
  TempDir dir = TempDir::create("annalet-server-test-");
  auto store = SqliteControlStore::open(dir.path());
  asio::io_context io;
  try {
    ControlServer server(io, *store, "t", tcp::endpoint(asio::ip::address_v4::any(), 0));
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(e.render().find("must be on the loopback interface"), std::string::npos);
  }
}

}  // namespace
}  // namespace drovar::annalet
