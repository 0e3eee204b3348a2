#include "wardel/src/supervisor_session.h"

#include <gtest/gtest.h>

namespace drovar::wardel {
namespace {

using std::chrono::milliseconds;

TEST(ParseTcpEndpoint, SplitsHostAndPort) {
  struct Case {
    const char* text;
    std::optional<std::string> host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"tcp://127.0.0.1:4000", "127.0.0.1", 4000},
      {"tcp://localhost:1", "localhost", 1},
      {"tcp://[::1]:65535", "::1", 65535},
      {"127.0.0.1:4000", std::nullopt, 0},
      {"http://127.0.0.1:4000", std::nullopt, 0},
      {"tcp://127.0.0.1", std::nullopt, 0},
      {"tcp://:4000", std::nullopt, 0},
      {"tcp://h:0", std::nullopt, 0},
      {"tcp://h:65536", std::nullopt, 0},
      {"tcp://h:12x", std::nullopt, 0},
      {"tcp://::1:80", std::nullopt, 0},
      {"tcp://h/path:80", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    auto parsed = parse_tcp_endpoint(c.text);
    ASSERT_EQ(parsed.has_value(), c.host.has_value()) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, *c.host) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
  }
}

TEST(HeartbeatInterval, IsAThirdOfTheAttemptLifetimeWithinBounds) {
  EXPECT_EQ(heartbeat_interval(15000), milliseconds(5000));
  EXPECT_EQ(heartbeat_interval(3000), milliseconds(1000));
  EXPECT_EQ(heartbeat_interval(300), milliseconds(250));
  EXPECT_EQ(heartbeat_interval(600000), milliseconds(5000));
  EXPECT_EQ(heartbeat_interval(0), milliseconds(5000));
}

SupervisorBootstrap bootstrap() {
  SupervisorBootstrap b;
  b.endpoint = "tcp://127.0.0.1:9";
  b.token = "secret-token";
  b.controller_epoch = 11;
  b.connect_timeout_ms = 500;
  b.attempt_ttl_ms = 15000;
  return b;
}

SupervisorDirectiveEnvelope grant(std::uint64_t seq, std::uint64_t lease_epoch = 4) {
  SupervisorNetworkQuotaGrant g;
  g.grant_id = "11-" + std::to_string(seq);
  g.quota_epoch = 11;
  g.valid_until_unix_ms = 18446744073709551615ULL;
  g.limit.bytes_per_second = 33;
  return SupervisorDirectiveEnvelope{11, lease_epoch, seq, g};
}

SupervisorDirectiveEnvelope cancel(std::uint64_t seq) {
  return SupervisorDirectiveEnvelope{11, 4, seq, SupervisorCancel{}};
}

std::vector<std::pair<std::uint64_t, bool>> acks(const SupervisorSession::Reaction& r) {
  std::vector<std::pair<std::uint64_t, bool>> out;
  for (const auto& m : r.acks) {
    const auto& ack = std::get<SupervisorDirectiveAck>(m);
    out.emplace_back(ack.directive_seq, ack.applied);
  }
  return out;
}

class SessionTest : public ::testing::Test {
 protected:
  SupervisorSession session_{bootstrap(), "run-1", "attempt-1", 4};
};

TEST_F(SessionTest, RegistrationCarriesTheRunsIdentity) {
  auto r = std::get<SupervisorRegistration>(session_.registration());
  EXPECT_EQ(r.protocol_version, 1u);
  EXPECT_EQ(r.token, "secret-token");
  EXPECT_EQ(r.run_id, "run-1");
  EXPECT_EQ(r.attempt_id, "attempt-1");
  EXPECT_EQ(r.lease_epoch, 4u);
}

TEST_F(SessionTest, RegisteredAppliesItsGrantsAndAcksEach) {
  auto reaction = session_.on_message(SupervisorRegistered{11, {grant(1), grant(2)}});
  EXPECT_FALSE(reaction.session_error);
  EXPECT_TRUE(session_.registered());
  EXPECT_TRUE(reaction.record_changed);
  EXPECT_FALSE(reaction.cancel_run);
  EXPECT_EQ(acks(reaction), (std::vector<std::pair<std::uint64_t, bool>>{{1, true}, {2, true}}));
  ASSERT_EQ(session_.grants().size(), 2u);
  EXPECT_EQ(session_.grants()[0].grant.grant_id, "11-1");
  EXPECT_EQ(session_.last_applied_directive_seq(), 2u);
  EXPECT_EQ(std::get<SupervisorHeartbeat>(session_.heartbeat()).last_applied_directive_seq, 2u);
}

TEST_F(SessionTest, RegisteredWithoutDirectivesNeedsNoAck) {
  auto reaction = session_.on_message(SupervisorRegistered{11, {}});
  EXPECT_TRUE(session_.registered());
  EXPECT_TRUE(reaction.acks.empty());
  EXPECT_EQ(std::get<SupervisorHeartbeat>(session_.heartbeat()).last_applied_directive_seq, 0u);
}

TEST_F(SessionTest, RepeatedDirectiveIsAckedAgainButAppliedOnce) {
  session_.on_message(SupervisorRegistered{11, {grant(5)}});
  auto reaction = session_.on_message(grant(5));
  EXPECT_EQ(acks(reaction), (std::vector<std::pair<std::uint64_t, bool>>{{5, true}}));
  EXPECT_FALSE(reaction.record_changed);
  EXPECT_EQ(session_.grants().size(), 1u);
}

TEST_F(SessionTest, DirectiveForAnotherLeaseIsRefused) {
  session_.on_message(SupervisorRegistered{11, {}});
  auto reaction = session_.on_message(grant(3, /*lease_epoch=*/5));
  EXPECT_EQ(acks(reaction), (std::vector<std::pair<std::uint64_t, bool>>{{3, false}}));
  EXPECT_TRUE(session_.grants().empty());
  EXPECT_EQ(session_.last_applied_directive_seq(), 0u);
}

TEST_F(SessionTest, CancelDirectiveStopsTheRun) {
  session_.on_message(SupervisorRegistered{11, {}});
  auto reaction = session_.on_message(cancel(8));
  EXPECT_TRUE(reaction.cancel_run);
  EXPECT_EQ(acks(reaction), (std::vector<std::pair<std::uint64_t, bool>>{{8, true}}));
  EXPECT_TRUE(session_.stage_record()["cancel_requested"].get<bool>());
}

TEST_F(SessionTest, ProtocolBreachesAndRefusalsEndTheSession) {
  auto early = session_.on_message(grant(1));
  ASSERT_TRUE(early.session_error);
  EXPECT_TRUE(early.acks.empty());
  EXPECT_TRUE(session_.grants().empty());

  auto refused = session_.on_message(SupervisorErrorMessage{"Supervisor authentication failed"});
  EXPECT_EQ(refused.session_error, "refused the Run: Supervisor authentication failed");
  EXPECT_FALSE(session_.registered());
}

TEST_F(SessionTest, StageRecordKeepsGrantsButNotTheToken) {
  session_.on_message(SupervisorRegistered{11, {grant(1)}});
  OrderedJson record = session_.stage_record();
  EXPECT_EQ(record["registered"], true);
  EXPECT_EQ(record["controller_epoch"], 11);
  EXPECT_EQ(record["grants"][0]["grant_id"], "11-1");
  EXPECT_EQ(record["grants"][0]["limit"]["bytes_per_second"], 33);
  EXPECT_EQ(to_compact(record).find("secret-token"), std::string::npos);
}

}  // namespace
}  // namespace drovar::wardel
