// The client against a scripted server over real loopback sockets.
#include "control/control_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <thread>

#include "base/line_reader.h"

namespace drovar {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;

// What the scripted server does with one request: the line to answer with,
// or nothing to close the connection unanswered.
using Script = std::function<std::optional<std::string>(const OrderedJson& request)>;

std::string response_line(std::uint64_t id, const std::string& response_json,
                          std::uint32_t version = 2) {
  return R"({"version":)" + std::to_string(version) + R"(,"request_id":)" + std::to_string(id) +
         R"(,"response":)" + response_json + "}";
}

// Answers each request under its own id with `response_json`.
Script answer(std::string response_json) {
  return [response_json](const OrderedJson& request) -> std::optional<std::string> {
    return response_line(request["request_id"].get<std::uint64_t>(), response_json);
  };
}

class FakeStatus : public ControlProcessStatus {
 public:
  std::optional<ExitStatus> status;
  std::optional<ExitStatus> exit_status() override { return status; }
};

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    status_ = std::make_shared<FakeStatus>();
    client_ = std::make_shared<AnnaletControlClient>(acceptor_.local_endpoint(), "secret", status_);
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ClientTest() override {
    asio::post(io_, [this] { acceptor_.close(); });
    thread_.join();
  }

  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      LineReader<tcp::socket> reader(socket, 2 * kControlMaxFrameBytes);
      LineRead line = co_await reader.read_line();
      if (line.kind != LineRead::Kind::kLine) continue;
      lines_.push_back(line.text);
      std::optional<std::string> reply = script_(OrderedJson::parse(line.text));
      if (!reply) continue;  // the socket closes unanswered
      reply->push_back('\n');
      // The client may hang up before reading it all (an over-long answer).
      co_await asio::async_write(socket, asio::buffer(*reply), asio::as_tuple(asio::use_awaitable));
    }
  }

  // Runs `op` on the client's own io_context thread and returns its value.
  template <typename T>
  T call(std::function<asio::awaitable<T>()> op) {
    return asio::co_spawn(io_, op(), asio::use_future).get();
  }

  std::string failure_of(std::function<asio::awaitable<void>()> op) {
    try {
      call<void>(op);
    } catch (const Error& e) {
      return e.render();
    }
    return "(no failure)";
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::shared_ptr<FakeStatus> status_;
  std::shared_ptr<AnnaletControlClient> client_;
  Script script_ = answer(R"({"type":"pong"})");
  std::vector<std::string> lines_;  // written by the io thread, read after a call returns
  std::thread thread_;
};

TEST_F(ClientTest, HandshakeIsRequestOneAndIdsCountUp) {
  call<void>([&] { return client_->handshake(); });
  script_ = answer(R"({"type":"runs","payload":[]})");
  auto runs = call<std::vector<RunControlRecord>>([&] { return client_->list_runs(); });
  EXPECT_TRUE(runs.empty());
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0],
            R"({"version":2,"request_id":1,"auth_token":"secret","request":{"type":"ping"}})");
  EXPECT_EQ(lines_[1],
            R"({"version":2,"request_id":2,"auth_token":"secret","request":{"type":"list_runs"}})");
}

TEST_F(ClientTest, EveryOperationCarriesTheTokenAndDecodesItsAnswer) {
  script_ = answer(R"({"type":"boolean","payload":true})");
  EXPECT_TRUE(call<bool>([&] { return client_->bind_attempt("r", 2, "a"); }));
  EXPECT_TRUE(call<bool>([&] { return client_->renew_lease("r", 2, "o", 1000); }));
  script_ = answer(R"({"type":"lease_acquire","payload":{"Held":{"run_id":"r","task_id":null,)"
                   R"("epoch":4,"owner":"x","issued_at_unix_ms":1,"expires_at_unix_ms":2,)"
                   R"("attempt_id":null}}})");
  auto outcome =
      call<LeaseAcquireOutcome>([&] { return client_->acquire_lease("r", "t", "o", 1000); });
  ASSERT_TRUE(std::holds_alternative<LeaseHeld>(outcome));
  EXPECT_EQ(std::get<LeaseHeld>(outcome).lease.owner, "x");
  script_ = answer(R"({"type":"attempt","payload":null})");
  EXPECT_FALSE(call<std::optional<AttemptRecord>>([&] { return client_->get_attempt("r"); }));
  for (const auto& line : lines_) {
    EXPECT_EQ(OrderedJson::parse(line)["auth_token"], "secret") << line;
  }
}

TEST_F(ClientTest, ProtocolFaultsHaveTheirMessages) {
  struct Case {
    Script script;
    std::string message;
    bool retryable = false;  // may succeed when sent again
  };
  const std::vector<Case> cases = {
      {[](const OrderedJson& r) {
         return response_line(r["request_id"].get<std::uint64_t>() - 1,
                              R"({"type":"boolean","payload":true})");
       },
       "Annalet response id mismatch: expected {id}, got {id-1}"},
      {[](const OrderedJson& r) {
         return response_line(r["request_id"].get<std::uint64_t>(),
                              R"({"type":"boolean","payload":true})", 1);
       },
       "unsupported Annalet control version 1"},
      {answer(R"({"type":"runs","payload":[]})"),
       R"(unexpected Annalet response to bind_attempt: {"type":"runs","payload":[]})"},
      {answer(R"({"type":"error","payload":{"message":"boom"}})"), "Annalet: boom"},
      {answer(R"({"type":"error","payload":{"message":"database is unavailable; the request may be sent again: gone"}})"),
       "Annalet: database is unavailable; the request may be sent again: gone", true},
      {[](const OrderedJson&) { return std::string("not json"); },
       "decode Annalet response: "},
      // The store still runs: the next connection may be answered.
      {[](const OrderedJson&) { return std::nullopt; },
       "Annalet control process closed stdout (status: none)", true},
  };
  for (const auto& c : cases) {
    script_ = c.script;
    std::uint64_t id = lines_.size() + 1;
    std::string message = c.message;
    for (auto [key, value] : {std::pair{"{id}", id}, std::pair{"{id-1}", id - 1}}) {
      if (auto at = message.find(key); at != std::string::npos) {
        message.replace(at, std::string(key).size(), std::to_string(value));
      }
    }
    std::string failure = failure_of([&]() -> asio::awaitable<void> {
      co_await client_->bind_attempt("r", 1, "a");
    });
    EXPECT_EQ(failure.substr(0, message.size()), message);
    EXPECT_EQ(control_error_is_retryable(Error(failure)), c.retryable) << failure;
  }
  // An error answer leaves the client usable.
  script_ = answer(R"({"type":"boolean","payload":false})");
  EXPECT_FALSE(call<bool>([&] { return client_->bind_attempt("r", 1, "a"); }));
}

TEST_F(ClientTest, ClosedConnectionNamesTheStoresExitStatus) {
  status_->status = ExitStatus{3, 0};
  script_ = [](const OrderedJson&) { return std::nullopt; };
  EXPECT_EQ(failure_of([&]() -> asio::awaitable<void> { co_await client_->list_runs(); }),
            "Annalet control process closed stdout (status: exit status: 3)");
  status_->status = ExitStatus{-1, 9};
  EXPECT_EQ(failure_of([&]() -> asio::awaitable<void> { co_await client_->list_runs(); }),
            "Annalet control process closed stdout (status: signal: 9)");
  // A store that has exited will answer nothing, however often asked.
  EXPECT_FALSE(control_error_is_retryable(
      Error("Annalet control process closed stdout (status: signal: 9)")));
}

TEST_F(ClientTest, RequestFrameLimitIsExactlyEightMebibytes) {
  // A terminal result padded so the envelope of request 1 is exactly the limit.
  auto request = [](std::size_t pad) {
    return PublishAttemptTerminalRequest{"r", "a", 1, OrderedJson(std::string(pad, 'x'))};
  };
  std::size_t base = encode_request_envelope(1, "secret", request(0)).size();
  std::size_t pad = kControlMaxFrameBytes - base;
  ASSERT_EQ(encode_request_envelope(1, "secret", request(pad)).size(), kControlMaxFrameBytes);
  script_ = answer(R"({"type":"boolean","payload":true})");
  EXPECT_TRUE(call<bool>([&] {
    auto r = request(pad);
    return client_->publish_attempt_terminal(r.run_id, r.attempt_id, 1, r.result);
  }));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].size(), kControlMaxFrameBytes);
  // One byte more: refused before anything is sent.
  EXPECT_EQ(failure_of([&]() -> asio::awaitable<void> {
              auto r = request(pad + 1);
              co_await client_->publish_attempt_terminal(r.run_id, r.attempt_id, 1, r.result);
            }),
            "Annalet request frame exceeds 8388608 bytes");
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(ClientTest, ResponseFrameLimit) {
  // An `error` answer whose message makes the line one byte over the limit.
  auto over = [](std::size_t extra) {
    return [extra](const OrderedJson& r) -> std::optional<std::string> {
      std::uint64_t id = r["request_id"].get<std::uint64_t>();
      std::size_t base = response_line(id, R"({"type":"error","payload":{"message":""}})").size();
      std::string message(kControlMaxFrameBytes - base + extra, 'm');
      return response_line(id, R"({"type":"error","payload":{"message":")" + message + "\"}}");
    };
  };
  script_ = over(1);
  EXPECT_EQ(failure_of([&]() -> asio::awaitable<void> { co_await client_->list_runs(); }),
            "Annalet response frame exceeds 8388608 bytes");
  script_ = over(0);  // exactly at the limit: read and reported as the store's error
  std::string failure =
      failure_of([&]() -> asio::awaitable<void> { co_await client_->list_runs(); });
  EXPECT_EQ(failure.substr(0, 12), "Annalet: mmm");
}

TEST(ClientConnect, AStoreThatIsGoneIsAnError) {
  asio::io_context io;
  tcp::endpoint endpoint;
  {
    tcp::acceptor closed(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    endpoint = closed.local_endpoint();
  }
  auto connect_failure = [&](std::shared_ptr<ControlProcessStatus> process) -> Error {
    AnnaletControlClient client(endpoint, "t", std::move(process));
    auto future = asio::co_spawn(io, client.list_runs(), asio::use_future);
    io.restart();
    io.run();
    try {
      future.get();
    } catch (const Error& e) {
      return e;
    }
    ADD_FAILURE() << "the request succeeded";
    return Error("none");
  };
  // Nothing listens, and the store's process (if any) still runs: it may be
  // back in a moment.
  Error refused = connect_failure(nullptr);
  EXPECT_NE(refused.render().find("connect Annalet control endpoint 127.0.0.1:"),
            std::string::npos)
      << refused.render();
  EXPECT_TRUE(control_error_is_retryable(refused));
  // Passed up with context of its own, it is still the same failure.
  EXPECT_TRUE(control_error_is_retryable(refused.with_context("reconcile Drovar Runs")));

  // Its process has exited: it never will be.
  auto exited = std::make_shared<FakeStatus>();
  exited->status = ExitStatus{1, 0};
  Error gone = connect_failure(exited);
  EXPECT_EQ(gone.render(), "Annalet control process closed stdout (status: exit status: 1)");
  EXPECT_FALSE(control_error_is_retryable(gone));
}

}  // namespace
}  // namespace drovar
