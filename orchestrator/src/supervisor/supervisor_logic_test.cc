#include "supervisor/supervisor_logic.h"

#include <gtest/gtest.h>

#include "supervisor/connection_registry.h"
#include "base/error.h"

namespace drovar {
namespace {

constexpr std::uint64_t kMax = 18446744073709551615ull;

TEST(SupervisorConfig, ValidationAndShares) {
  struct Case {
    std::optional<std::uint64_t> limit;
    std::uint64_t slots;
    std::optional<std::string> problem;
    std::optional<std::uint64_t> share;
  };
  const Case cases[] = {
      {std::nullopt, 1, std::nullopt, std::nullopt},
      {std::nullopt, 0, std::nullopt, std::nullopt},  // slots matter only with a limit
      {100, 3, std::nullopt, 33},
      {3, 3, std::nullopt, 1},
      {100, 1, std::nullopt, 100},
      {kMax, 7, std::nullopt, kMax / 7},
      {2, 3, "Supervisor network limit is too small for 3 quota slots", std::nullopt},
      {0, 3, "Supervisor network limit must be greater than zero", std::nullopt},
      {0, 0, "Supervisor network limit must be greater than zero", std::nullopt},
      {5, 0, "Supervisor quota slots must be non-zero", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.limit ? std::to_string(*c.limit) : "none") << " / "
                                    << c.slots);
    SupervisorConfig config{c.limit, c.slots};
    EXPECT_EQ(supervisor_config_problem(config), c.problem);
    if (!c.problem) EXPECT_EQ(grant_bytes_per_second(config), c.share);
  }
}

TEST(SupervisorBootstrap, ValuesOfTheHandle) {
  EXPECT_EQ(controller_epoch_at(0), 1u);
  EXPECT_EQ(controller_epoch_at(1), 1u);
  EXPECT_EQ(controller_epoch_at(1700000000123), 1700000000123u);
  SupervisorBootstrap b = supervisor_bootstrap(40123, "tok", 77);
  EXPECT_EQ(to_compact(to_json(b)),
            R"({"endpoint":"tcp://127.0.0.1:40123","token":"tok","controller_epoch":77,)"
            R"("connect_timeout_ms":500,"attempt_ttl_ms":15000})");
}

TEST(SupervisorGrant, EnvelopeOfAGrant) {
  SupervisorDirectiveEnvelope e = network_quota_grant(1700000000123, 5, 2, 33);
  EXPECT_EQ(supervisor_line(SupervisorRegistered{1700000000123, {e}}),
            R"({"type":"registered","controller_epoch":1700000000123,"directives":[)"
            R"({"controller_epoch":1700000000123,"lease_epoch":5,"directive_seq":2,)"
            R"("directive":{"kind":"grant_network_quota","grant_id":"1700000000123-2",)"
            R"("quota_epoch":1700000000123,"valid_until_unix_ms":18446744073709551615,)"
            R"("limit":{"bytes_per_second":33}}}]})");
}

TEST(SupervisorFirstMessage, Verdicts) {
  SupervisorRegistration good{1, "secret", "run", "att", 4};
  SupervisorRegistration v0 = good;
  v0.protocol_version = 0;
  SupervisorRegistration v2 = good;
  v2.protocol_version = 2;
  SupervisorRegistration wrong = good;
  wrong.token = "secreT";
  SupervisorRegistration shorter = good;
  shorter.token = "secre";
  struct Case {
    const char* name;
    SupervisorClientMessage message;
    bool accepted;
    std::optional<std::string> reply;
    std::string failure;
  };
  const Case cases[] = {
      {"register", good, true, std::nullopt, ""},
      {"heartbeat", SupervisorHeartbeat{1}, false, "first Supervisor message must be register",
       "first Supervisor message was not register"},
      {"ack", SupervisorDirectiveAck{1, true}, false, "first Supervisor message must be register",
       "first Supervisor message was not register"},
      {"version 2", v2, false, std::nullopt, "unsupported Supervisor protocol 2; expected 1"},
      {"version 0", v0, false, std::nullopt, "unsupported Supervisor protocol 0; expected 1"},
      {"wrong token", wrong, false, "Supervisor authentication failed",
       "Supervisor authentication failed"},
      {"short token", shorter, false, "Supervisor authentication failed",
       "Supervisor authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FirstMessageVerdict v = judge_first_message(c.message, "secret");
    EXPECT_EQ(v.registration.has_value(), c.accepted);
    if (c.accepted) EXPECT_EQ(*v.registration, good);
    EXPECT_EQ(v.reply.has_value(), c.reply.has_value());
    if (v.reply && c.reply) EXPECT_EQ(v.reply->message, *c.reply);
    EXPECT_EQ(v.failure, c.failure);
  }
}

TEST(SupervisorLineFrame, FramesWithinTheLimit) {
  using S = LineFrame::Status;
  struct Case {
    std::string buffered;
    std::size_t max;
    S status;
    std::size_t line_bytes;
    std::size_t consumed;
  };
  const Case cases[] = {
      {"", 4, S::kIncomplete, 0, 0},
      {"abc", 4, S::kIncomplete, 0, 0},
      {"abcd", 4, S::kIncomplete, 0, 0},
      {"abcde", 4, S::kTooLong, 0, 0},
      {"abcd\n", 4, S::kLine, 4, 5},
      {"abcde\n", 4, S::kTooLong, 0, 0},
      {"\n", 4, S::kLine, 0, 1},
      {"ab\ncd", 4, S::kLine, 2, 3},
      {"ab\ncdefghij", 4, S::kLine, 2, 3},  // what follows is the next line's business
      {std::string(65536, 'x') + "\n", 65536, S::kLine, 65536, 65537},
      {std::string(65537, 'x'), 65536, S::kTooLong, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.buffered.substr(0, 20));
    LineFrame f = next_line_frame(c.buffered, c.max);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.line_bytes, c.line_bytes);
    EXPECT_EQ(f.consumed, c.consumed);
  }
}

TEST(SupervisorRecord, ClientMessagesUpdateTheRecord) {
  struct Case {
    const char* name;
    SupervisorClientMessage message;
    std::uint64_t last_seen;
    std::uint64_t last_applied;
  };
  // Starting from last_seen 10 and last applied 5; "now" is 20.
  const Case cases[] = {
      {"heartbeat sets", SupervisorHeartbeat{7}, 20, 7},
      {"heartbeat may lower", SupervisorHeartbeat{3}, 20, 3},
      {"applied ack raises", SupervisorDirectiveAck{9, true}, 10, 9},
      {"applied ack never lowers", SupervisorDirectiveAck{2, true}, 10, 5},
      {"unapplied ack changes nothing", SupervisorDirectiveAck{9, false}, 10, 5},
      {"register is ignored", SupervisorRegistration{1, "t", "other", "a2", 99}, 10, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SupervisorConnectionRecord r{"att", 4, 1, 10, 5, true};
    apply_client_message(r, c.message, 20);
    EXPECT_EQ(r, (SupervisorConnectionRecord{"att", 4, 1, c.last_seen, c.last_applied, true}));
  }
}

TEST(ConnectionRegistry, SendsDirectivesToTheCurrentConnectionOnly) {
  ConnectionRegistry registry(42);
  EXPECT_EQ(registry.next_directive_seq(), 1u);
  std::vector<SupervisorDirectiveEnvelope> first_queue, second_queue;
  bool first_full = false;
  auto first = registry.add("run", {1, "t", "run", "a1", 3}, 100, [&](auto e) {
    if (first_full) return false;
    first_queue.push_back(std::move(e));
    return true;
  });
  EXPECT_EQ(registry.send("run", SupervisorCancel{}), 2u);
  ASSERT_EQ(first_queue.size(), 1u);
  EXPECT_EQ(first_queue[0], (SupervisorDirectiveEnvelope{42, 3, 2, SupervisorCancel{}}));
  first_full = true;
  try {
    registry.send("run", SupervisorCancel{});
    ADD_FAILURE() << "queued into a full queue";
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "Supervisor directive queue of Run run is full");
  }

  // A second registration of the same Run replaces the record; the first
  // connection's later updates and its end no longer touch it.
  auto second = registry.add("run", {1, "t", "run", "a2", 4}, 200, [&](auto e) {
    second_queue.push_back(std::move(e));
    return true;
  });
  EXPECT_NE(first, second);
  registry.update("run", first, SupervisorHeartbeat{9}, 300);
  registry.deactivate("run", first);
  EXPECT_EQ(registry.find("run"), (SupervisorConnectionRecord{"a2", 4, 200, 200, 0, true}));
  registry.update("run", second, SupervisorHeartbeat{9}, 300);
  EXPECT_EQ(registry.send("run", SupervisorCancel{}), 4u);
  ASSERT_EQ(second_queue.size(), 1u);
  EXPECT_EQ(second_queue[0].lease_epoch, 4u);

  registry.deactivate("run", second);
  EXPECT_EQ(registry.find("run"), (SupervisorConnectionRecord{"a2", 4, 200, 300, 9, false}));
  try {
    registry.send("run", SupervisorCancel{});
    ADD_FAILURE() << "queued for an inactive Run";
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "Supervisor connection of Run run is not active");
  }
  try {
    registry.send("nobody", SupervisorCancel{});
    ADD_FAILURE() << "queued for an unknown Run";
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "no Supervisor connection for Run nobody");
  }
  EXPECT_FALSE(registry.find("nobody"));
}

TEST(ConnectionRegistry, KeepsOnlyTheLastEndedRecords) {
  ConnectionRegistry registry(1, /*ended_records_kept=*/2);
  auto sender = [](auto) { return true; };
  registry.add("live", {1, "t", "live", "a", 1}, 1, sender);
  auto again = registry.add("again", {1, "t", "again", "a1", 1}, 1, sender);
  registry.deactivate("again", again);
  // Registered anew: the ended first connection's turn must not take it.
  registry.add("again", {1, "t", "again", "a2", 2}, 2, sender);
  for (std::string run : {"r1", "r2", "r3"}) {
    registry.deactivate(run, registry.add(run, {1, "t", run, "a", 1}, 1, sender));
  }
  EXPECT_FALSE(registry.find("r1"));
  ASSERT_TRUE(registry.find("r2"));
  EXPECT_FALSE(registry.find("r2")->active);
  EXPECT_TRUE(registry.find("r3"));
  ASSERT_TRUE(registry.find("again"));
  EXPECT_EQ(registry.find("again")->attempt_id, "a2");
  ASSERT_TRUE(registry.find("live"));
  EXPECT_TRUE(registry.find("live")->active);
}

}  // namespace
}  // namespace drovar
