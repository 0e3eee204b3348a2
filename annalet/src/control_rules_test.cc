#include "annalet/src/control_rules.h"

#include <gtest/gtest.h>

#include <vector>

namespace drovar::annalet {
namespace {

constexpr std::uint64_t kNow = 100000;

RunLeaseRecord lease(std::uint64_t epoch, std::string owner, std::uint64_t expires,
                     std::optional<std::string> attempt = std::nullopt) {
  return {"r", "t", epoch, std::move(owner), 1, expires, std::move(attempt)};
}

CommittedRun committed(RunState state, std::uint64_t epoch = 2, std::string attempt = "a2",
                       std::string digest = "sha256:d") {
  return {RunCommit{"r", "t", std::move(attempt), epoch, state, std::nullopt, std::move(digest)},
          50};
}

std::optional<RunControlRecord> run(std::optional<RunLeaseRecord> l,
                                    std::optional<CommittedRun> c = std::nullopt) {
  return RunControlRecord{5, "r", std::move(l), std::move(c)};
}

// The variant's name, for tables.
const char* name(const LeaseAcquireOutcome& o) {
  if (std::holds_alternative<LeaseAcquired>(o)) return "Acquired";
  if (std::holds_alternative<LeaseHeld>(o)) return "Held";
  return "AlreadyCommitted";
}

const char* name(const CommitRunOutcome& o) {
  if (std::holds_alternative<CommitCommitted>(o)) return "Committed";
  if (std::holds_alternative<CommitAlreadyCommitted>(o)) return "AlreadyCommitted";
  if (std::holds_alternative<CommitStaleLease>(o)) return "StaleLease";
  return "Conflict";
}

TEST(DecideLease, Table) {
  struct Case {
    const char* what;
    std::optional<RunControlRecord> run;
    std::string owner;
    bool takeover;
    const char* outcome;
    std::uint64_t epoch;  // of the lease granted or reported; 0 for AlreadyCommitted
  };
  const std::vector<Case> cases = {
      {"new Run", std::nullopt, "me", false, "Acquired", 1},
      {"live lease of another", run(lease(3, "other", kNow + 1)), "me", false, "Held", 3},
      {"expired lease of another", run(lease(3, "other", kNow)), "me", false, "Acquired", 4},
      {"own live lease again", run(lease(3, "me", kNow + 1)), "me", false, "Acquired", 4},
      {"takeover fences a live lease", run(lease(3, "other", kNow + 1)), "me", true, "Acquired",
       4},
      {"completed Run", run(lease(2, "o", 0), committed(RunState::kCompleted)), "me", false,
       "AlreadyCommitted", 0},
      {"completed Run, takeover", run(lease(2, "o", 0), committed(RunState::kCompleted)), "me",
       true, "AlreadyCommitted", 0},
      {"failed Run, acquire", run(lease(2, "o", 0), committed(RunState::kFailed)), "me", false,
       "AlreadyCommitted", 0},
      {"failed Run, takeover reruns it", run(lease(2, "o", 0), committed(RunState::kFailed)),
       "me", true, "Acquired", 3},
      {"cancelled Run, takeover reruns it",
       run(lease(2, "o", kNow + 5), committed(RunState::kCancelled)), "me", true, "Acquired", 3},
  };
  for (const auto& c : cases) {
    LeaseDecision d = decide_lease(c.run, {"r", "t", c.owner, 30000, c.takeover}, kNow);
    EXPECT_STREQ(name(d.outcome), c.outcome) << c.what;
    if (auto* a = std::get_if<LeaseAcquired>(&d.outcome)) {
      EXPECT_EQ(a->lease.epoch, c.epoch) << c.what;
      EXPECT_EQ(a->lease.owner, c.owner) << c.what;
      EXPECT_EQ(a->lease.expires_at_unix_ms, kNow + 30000) << c.what;
      EXPECT_FALSE(a->lease.attempt_id) << c.what;
      ASSERT_TRUE(d.updated) << c.what;
      EXPECT_EQ(d.updated->lease, a->lease) << c.what;
      EXPECT_FALSE(d.updated->commit) << c.what;
      EXPECT_EQ(d.updated->revision, c.run ? c.run->revision + 1 : 1) << c.what;
      EXPECT_EQ(d.superseded.has_value(), c.run && c.run->commit.has_value()) << c.what;
    } else {
      EXPECT_FALSE(d.updated) << c.what;
    }
    if (auto* h = std::get_if<LeaseHeld>(&d.outcome)) EXPECT_EQ(h->lease.epoch, c.epoch);
  }
}

TEST(DecideBindAndRenew, OnlyTheCurrentEpochAndOwner) {
  auto live = run(lease(3, "me", kNow + 10));
  auto bound = run(lease(3, "me", kNow + 10, "a1"));
  struct Case {
    const char* what;
    std::optional<RunControlRecord> run;
    std::uint64_t epoch;
    const char* attempt;
    bool answer;
    bool changes;
  };
  const std::vector<Case> binds = {
      {"no Run", std::nullopt, 1, "a1", false, false},
      {"unbound current epoch", live, 3, "a1", true, true},
      {"same Attempt again", bound, 3, "a1", true, false},
      {"another Attempt", bound, 3, "a2", false, false},
      {"old epoch", live, 2, "a1", false, false},
      {"future epoch", live, 4, "a1", false, false},
  };
  for (const auto& c : binds) {
    RunChange r = decide_bind(c.run, c.epoch, c.attempt);
    EXPECT_EQ(r.answer, c.answer) << c.what;
    EXPECT_EQ(r.updated.has_value(), c.changes) << c.what;
    if (r.updated) EXPECT_EQ(r.updated->lease->attempt_id, c.attempt) << c.what;
  }

  EXPECT_TRUE(decide_renew(live, 3, "me", 500, kNow).answer);
  EXPECT_EQ(decide_renew(live, 3, "me", 500, kNow).updated->lease->expires_at_unix_ms, kNow + 500);
  // An expired lease nobody took is still its owner's to renew.
  EXPECT_TRUE(decide_renew(run(lease(3, "me", 1)), 3, "me", 500, kNow).answer);
  EXPECT_FALSE(decide_renew(live, 3, "other", 500, kNow).answer);
  EXPECT_FALSE(decide_renew(live, 2, "me", 500, kNow).answer);
  EXPECT_FALSE(decide_renew(std::nullopt, 1, "me", 500, kNow).answer);
  EXPECT_FALSE(decide_renew(live, 2, "me", 500, kNow).updated);
}

TEST(DecideCommit, OneCommitPerRun) {
  RunCommit mine{"r", "t", "a2", 2, RunState::kCompleted, std::nullopt, "sha256:d"};
  auto leased = run(lease(2, "me", kNow + 10));
  auto done = run(lease(2, "me", kNow + 10, "a2"), committed(RunState::kCompleted));
  struct Case {
    const char* what;
    std::optional<RunControlRecord> run;
    RunCommit commit;
    const char* outcome;  // nullptr: refused with an error
  };
  auto with = [&](auto change) {
    RunCommit c = mine;
    change(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"first commit", leased, mine, "Committed"},
      {"equal commit", done, mine, "AlreadyCommitted"},
      {"other digest", done, with([](RunCommit& c) { c.result_digest = "sha256:e"; }), "Conflict"},
      {"other attempt", done, with([](RunCommit& c) { c.attempt_id = "a3"; }), "Conflict"},
      {"other epoch, committed", done, with([](RunCommit& c) { c.lease_epoch = 3; }), "Conflict"},
      {"state alone differs", done, with([](RunCommit& c) { c.state = RunState::kFailed; }),
       "AlreadyCommitted"},
      {"old epoch", leased, with([](RunCommit& c) { c.lease_epoch = 1; }), "StaleLease"},
      {"no Run", std::nullopt, mine, "StaleLease"},
      {"not a final state", leased, with([](RunCommit& c) { c.state = RunState::kRunning; }),
       nullptr},
      {"attempt not the bound one", run(lease(2, "me", kNow, "a9")), mine, nullptr},
  };
  for (const auto& c : cases) {
    CommitDecision d = decide_commit(c.run, c.commit, kNow);
    if (c.outcome == nullptr) {
      EXPECT_TRUE(d.refusal) << c.what;
      EXPECT_FALSE(d.updated) << c.what;
      continue;
    }
    EXPECT_FALSE(d.refusal) << c.what;
    EXPECT_STREQ(name(d.outcome), c.outcome) << c.what;
    EXPECT_EQ(d.updated.has_value(), std::string(c.outcome) == "Committed") << c.what;
  }
  auto stale = std::get<CommitStaleLease>(
      decide_commit(leased, with([](RunCommit& c) { c.lease_epoch = 1; }), kNow).outcome);
  EXPECT_EQ(stale.supplied_epoch, 1u);
  EXPECT_EQ(stale.current_epoch, 2u);
  auto first = decide_commit(leased, mine, kNow);
  EXPECT_EQ(std::get<CommitCommitted>(first.outcome).commit.committed_at_unix_ms, kNow);
  EXPECT_EQ(first.updated->lease->attempt_id, "a2");
}

TEST(DecideAttempts, PublishHeartbeatAndTerminal) {
  auto leased = run(lease(2, "me", kNow + 10));
  PublishAttemptActiveRequest active{"r", "a1", 2, 1000};
  AttemptChange started = decide_attempt_active(leased, std::nullopt, active, kNow);
  ASSERT_TRUE(started.answer);
  EXPECT_EQ(started.attempt->state, AttemptState::kActive);
  EXPECT_EQ(started.attempt->expires_at_unix_ms, kNow + 1000);
  EXPECT_EQ(started.run->lease->attempt_id, "a1");  // the Attempt is now bound to the epoch

  auto bound = started.run;
  // Another Attempt under the same epoch, or one under an old epoch, is refused.
  EXPECT_FALSE(decide_attempt_active(bound, started.attempt, {"r", "a2", 2, 1000}, kNow).answer);
  EXPECT_FALSE(decide_attempt_active(bound, started.attempt, {"r", "a1", 1, 1000}, kNow).answer);

  AttemptChange beat =
      decide_attempt_heartbeat(bound, started.attempt, {"r", "a1", 2, 5000}, kNow + 100);
  ASSERT_TRUE(beat.answer);
  EXPECT_EQ(beat.attempt->heartbeat_at_unix_ms, kNow + 100);
  EXPECT_EQ(beat.attempt->expires_at_unix_ms, kNow + 5100);
  EXPECT_EQ(beat.attempt->revision, started.attempt->revision + 1);
  EXPECT_FALSE(decide_attempt_heartbeat(bound, started.attempt, {"r", "a2", 2, 5000}, kNow).answer);
  EXPECT_FALSE(decide_attempt_heartbeat(bound, std::nullopt, {"r", "a1", 2, 5000}, kNow).answer);

  OrderedJson result = OrderedJson::parse(R"({"result":{"state":"completed"}})");
  AttemptChange ended = decide_attempt_terminal(bound, beat.attempt, {"r", "a1", 2, result}, kNow);
  ASSERT_TRUE(ended.answer);
  EXPECT_EQ(ended.attempt->state, AttemptState::kTerminal);
  EXPECT_EQ(ended.attempt->terminal_result, result);
  // Published again: accepted, the first result stands; no heartbeat revives it.
  AttemptChange again = decide_attempt_terminal(bound, ended.attempt, {"r", "a1", 2, {}}, kNow);
  EXPECT_TRUE(again.answer);
  EXPECT_FALSE(again.attempt);
  EXPECT_FALSE(decide_attempt_heartbeat(bound, ended.attempt, {"r", "a1", 2, 5000}, kNow).answer);
  EXPECT_FALSE(decide_attempt_active(bound, ended.attempt, active, kNow).answer);
}

TEST(ExpiryAfter, Saturates) {
  EXPECT_EQ(expiry_after(10, 5), 15u);
  EXPECT_EQ(expiry_after(10, std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace drovar::annalet
