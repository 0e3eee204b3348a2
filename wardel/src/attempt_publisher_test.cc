#include "wardel/src/attempt_publisher.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "control/annalet_test_support.h"

namespace drovar::wardel {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// A real store, as the Run meets it, holding the Run's lease.
class AttemptPublisherTest : public testing::AnnaletFixture {
 protected:
  void SetUp() override {
    AnnaletFixture::SetUp();
    run(store_.client->acquire_lease(kRun, "t", "owner", 600000));
  }

  asio::awaitable<void> keep_for(AttemptPublisher& publisher, std::chrono::milliseconds how_long) {
    CancelToken end;
    asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
    co_await timer.async_wait(asio::use_awaitable);
    end.cancel();
    co_await publisher.keep(end);  // returns at once: the end came first
  }

  static asio::awaitable<void> end_after(CancelToken end, std::chrono::milliseconds how_long) {
    asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
    co_await timer.async_wait(asio::use_awaitable);
    end.cancel();
  }

  asio::awaitable<void> keep_while(AttemptPublisher& publisher,
                                   std::chrono::milliseconds how_long) {
    CancelToken end;
    co_await (publisher.keep(end) && end_after(end, how_long));
  }

  AttemptPublisher publisher(std::uint64_t epoch = 1, std::uint64_t ttl_ms = 750) {
    return AttemptPublisher(store_.client, kRun, "att-1", epoch, ttl_ms, warnings_, 2s);
  }

  static RunResult finished() {
    RunResult r;
    r.run_id = kRun;
    r.attempt_id = "att-1";
    r.lease_epoch = 1;
    r.state = RunState::kCompleted;
    r.started_at_unix_ms = 1;
    r.finished_at_unix_ms = 2;
    r.output = ProcessOutput{};
    r.output->stdout_text = "{\"task_id\":\"t\"}\n";
    return r;
  }

  static constexpr const char* kRun = "drovar-job-t";
  Warnings warnings_;
};

TEST_F(AttemptPublisherTest, ALongRunIsActiveAndRenewedThenEndsWithItsResult) {
  AttemptPublisher p = publisher();
  run(keep_while(p, 1200ms));  // heartbeats every 250 ms
  auto active = run(store_.client->get_attempt(kRun));
  ASSERT_TRUE(active);
  EXPECT_EQ(active->state, AttemptState::kActive);
  EXPECT_EQ(active->attempt_id, "att-1");
  EXPECT_GE(active->revision, 3u) << "published once, then renewed";
  EXPECT_EQ(active->expires_at_unix_ms, active->heartbeat_at_unix_ms + 750);

  run(p.publish_terminal(finished()));
  auto ended = run(store_.client->get_attempt(kRun));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, AttemptState::kTerminal);
  EXPECT_EQ(RunResult::from_json(*ended->terminal_result), finished());
  EXPECT_TRUE(warnings_.list().empty());
}

TEST_F(AttemptPublisherTest, ARunShorterThanAHeartbeatWritesOnlyItsEnd) {
  AttemptPublisher p = publisher();
  run(keep_for(p, 50ms));
  EXPECT_FALSE(run(store_.client->get_attempt(kRun)));
  run(p.publish_terminal(finished()));
  EXPECT_EQ(run(store_.client->get_attempt(kRun))->state, AttemptState::kTerminal);
}

TEST_F(AttemptPublisherTest, AnAttemptOfAStaleEpochIsRefusedWithAWarning) {
  AttemptPublisher p = publisher(/*epoch=*/7);
  run(keep_while(p, 600ms));
  run(p.publish_terminal(finished()));
  EXPECT_FALSE(run(store_.client->get_attempt(kRun)));
  ASSERT_EQ(warnings_.list().size(), 2u);
  EXPECT_EQ(warnings_.list()[0],
            "attempt registry refused publish_attempt_active: the Attempt no longer holds its "
            "Run's lease");
}

TEST_F(AttemptPublisherTest, AStoreThatIsGoneOrSilentNeverHoldsTheRun) {
  // Nothing listens on a port just released; a listener that never answers
  // stands for a store that hangs.
  asio::ip::tcp::acceptor silent(io_, {asio::ip::address_v4::loopback(), 0});
  silent.listen();
  std::uint16_t gone;
  {
    asio::ip::tcp::acceptor closed(io_, {asio::ip::address_v4::loopback(), 0});
    gone = closed.local_endpoint().port();
  }
  for (std::uint16_t port : {gone, silent.local_endpoint().port()}) {
    Warnings warnings;
    auto client = std::make_shared<AnnaletControlClient>(
        asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), "tok", nullptr);
    AttemptPublisher p(client, kRun, "att-1", 1, 750, warnings, 300ms);
    auto started = std::chrono::steady_clock::now();
    run(keep_while(p, 1200ms));
    run(p.publish_terminal(finished()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_EQ(warnings.list().size(), 1u) << "said once for port " << port;
    EXPECT_TRUE(warnings.list()[0].starts_with("attempt registry: publish_attempt_active: "))
        << warnings.list()[0];
  }
}

TEST(AttemptPublisherFromSpec, PublishesOnlyToALoopbackStoreWithAToken) {
  struct Case {
    std::optional<std::string> uri;
    std::optional<std::string> token;
    bool publishes;
    const char* warning;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, nullptr},
      {"tcp://127.0.0.1:7000", std::nullopt, false, nullptr},
      {"tcp://127.0.0.1:7000", "tok", true, nullptr},
      {"tcp://[::1]:7000", "tok", true, nullptr},
      {"tcp://10.0.0.5:7000", "tok", false,
       "attempt registry `tcp://10.0.0.5:7000` is not a loopback address; the Attempt is not "
       "published"},
      {"tcp://localhost:7000", "tok", false,
       "attempt registry `tcp://localhost:7000` does not name an IP address; the Attempt is not "
       "published"},
      {"file:///tmp/x", "tok", false,
       "attempt registry `file:///tmp/x` is not tcp://HOST:PORT; the Attempt is not published"},
  };
  for (const Case& c : cases) {
    RunSpec spec;
    spec.run_id = "r";
    spec.supervisor = SupervisorBootstrap{};
    spec.supervisor->attempt_registry_uri = c.uri;
    spec.supervisor->attempt_registry_token = c.token;
    Warnings warnings;
    auto p = AttemptPublisher::from_spec(spec, "a", warnings);
    EXPECT_EQ(p != nullptr, c.publishes) << c.uri.value_or("(none)");
    if (c.warning) {
      ASSERT_EQ(warnings.list().size(), 1u);
      EXPECT_EQ(warnings.list()[0], c.warning);
    } else {
      EXPECT_TRUE(warnings.list().empty()) << warnings.list()[0];
    }
  }
  RunSpec bare;
  Warnings warnings;
  EXPECT_FALSE(AttemptPublisher::from_spec(bare, "a", warnings));
}

}  // namespace
}  // namespace drovar::wardel
