#include "coordination/coordination_logic.h"

#include <gtest/gtest.h>

namespace drovar {
namespace {

TEST(CoordinationNames, PrefixEscapesTheJobAndOwnerIsDecimal) {
  EXPECT_EQ(run_id_prefix("job/1"), "drovar-job~2f1-");
  EXPECT_EQ(coordinator_owner(42, 1700000000000000000ULL, 0), "drovar:42:1700000000000000000:0");
}

TEST(LeaseRenewal, IntervalIsATirdOfTheTtlWithinBounds) {
  struct Case {
    std::uint64_t ttl;
    std::int64_t interval_ms;
  };
  for (const Case& c : std::vector<Case>{
           {30000, 10000}, {1000, 333}, {90000, 10000}, {2, 1}, {0, 1}, {UINT64_MAX, 10000}}) {
    EXPECT_EQ(lease_renewal_interval(c.ttl).count(), c.interval_ms) << c.ttl;
  }
}

TEST(LeaseOutcome, GrantedOrTheDispatchError) {
  RunLeaseRecord lease{"r", "t", 3, "other", 10, 123, std::nullopt};
  CommittedRun commit{{"r", "t", "a", 2, RunState::kCompleted, std::nullopt, "sha256:x"}, 5};

  LeaseJudgement acquired = judge_lease_outcome("r", LeaseAcquired{lease});
  ASSERT_TRUE(acquired.granted);
  EXPECT_EQ(acquired.granted->epoch, 3u);
  EXPECT_EQ(acquired.error, "");

  EXPECT_EQ(judge_lease_outcome("r", LeaseHeld{lease}).error,
            "Run r lease epoch 3 is held by other until 123");
  LeaseJudgement committed = judge_lease_outcome("r", LeaseAlreadyCommitted{commit});
  EXPECT_FALSE(committed.granted);
  EXPECT_EQ(committed.error, "Run r is already committed");
}

TEST(DurableCommit, IdentityAndStateAndFencing) {
  TaskResult r;
  r.task_id = "t";
  EXPECT_EQ(missing_run_identity(r), "terminal TaskResult has no run_id");
  r.run_id = "run";
  EXPECT_EQ(missing_run_identity(r), "terminal TaskResult has no attempt_id");
  r.attempt_id = "a";
  EXPECT_EQ(missing_run_identity(r), "terminal TaskResult has no lease epoch");
  r.lease_epoch = 1;
  EXPECT_EQ(missing_run_identity(r), std::nullopt);

  r.ok = true;
  EXPECT_EQ(commit_state_of(r), RunState::kCompleted);
  r.cancelled = true;  // a cancelled result is cancelled even when ok
  EXPECT_EQ(commit_state_of(r), RunState::kCancelled);
  r.ok = false;
  r.cancelled = false;
  EXPECT_EQ(commit_state_of(r), RunState::kFailed);

  CommittedRun existing{{"run", "t", "a7", 4, RunState::kCompleted, std::nullopt, "d"}, 1};
  EXPECT_TRUE(judge_commit_outcome(CommitCommitted{existing}).committed);
  EXPECT_TRUE(judge_commit_outcome(CommitAlreadyCommitted{existing}).committed);
  EXPECT_EQ(judge_commit_outcome(CommitStaleLease{2, 5}).fence_message,
            "stale Run result fenced: supplied epoch 2, current 5");
  EXPECT_EQ(judge_commit_outcome(CommitConflict{existing}).fence_message,
            "RunCommit conflicts with attempt a7 epoch 4");
  EXPECT_EQ(unbound_attempt_message("a", 3), "Run result attempt a no longer owns lease epoch 3");
}

TEST(LeaseKeeper, NextStepAfterEachRenewal) {
  struct Case {
    const char* what;
    RenewalEvent event;
    std::uint64_t since_ms;
    bool keep;
    bool cancel;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"renewed", RenewalEvent::kRenewed, 5000, true, false, ""},
      {"refused cancels at once", RenewalEvent::kRefused, 10, false, true,
       "Run lease ownership lost"},
      {"error tolerated within the TTL", RenewalEvent::kFailed, 999, true, false,
       "Run lease renewal failed"},
      {"error after a whole TTL gives up", RenewalEvent::kFailed, 1000, false, true,
       "Run lease renewal failed"},
      {"deadline", RenewalEvent::kDeadlinePassed, 1000, false, true,
       "Run lease renewal exceeded its validity deadline"},
  };
  for (const Case& c : cases) {
    KeeperStep step = next_keeper_step(c.event, c.since_ms, 1000);
    EXPECT_EQ(step.keep_renewing, c.keep) << c.what;
    EXPECT_EQ(step.cancel_run, c.cancel) << c.what;
    EXPECT_EQ(step.warning ? std::string(step.warning) : "", c.warning) << c.what;
  }
}

TEST(Recovery, ClassOfALeaseWithoutCommit) {
  const std::uint64_t now = 1000;
  RunLeaseRecord live{"r", "t", 2, "o", 0, now + 1, std::nullopt};
  RunLeaseRecord expired{"r", "t", 2, "o", 0, now, std::nullopt};
  auto attempt = [](std::uint64_t epoch, AttemptState state, std::uint64_t expires) {
    return AttemptRecord{1, "r", "a", epoch, state, 0, expires, std::nullopt};
  };
  struct Case {
    const char* what;
    RunLeaseRecord lease;
    std::optional<AttemptRecord> attempt;
    RecoveryClass expected;
  };
  const std::vector<Case> cases = {
      {"no attempt, live lease", live, std::nullopt, RecoveryClass::kActive},
      {"no attempt, expired lease", expired, std::nullopt, RecoveryClass::kRetry},
      {"attempt of another epoch", live, attempt(1, AttemptState::kActive, now + 50),
       RecoveryClass::kRetry},
      {"live active attempt", expired, attempt(2, AttemptState::kActive, now + 1),
       RecoveryClass::kActiveWithAttempt},
      {"expired active attempt", live, attempt(2, AttemptState::kActive, now),
       RecoveryClass::kRetry},
      {"terminal attempt", expired, attempt(2, AttemptState::kTerminal, 0),
       RecoveryClass::kFinished},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_recovery(c.lease, c.attempt, now), c.expected) << c.what;
  }
}

DurableResultRecord record(std::string task, bool ok, JournalStatus status, bool persisted,
                           std::string run_id = "") {
  DurableResultRecord r;
  r.task_id = task;
  r.run_id = run_id.empty() ? "drovar-j-" + task : run_id;
  r.attempt_id = "a";
  r.lease_epoch = 1;
  r.result.task_id = task;
  r.result.ok = ok;
  r.status = status;
  r.sink_persisted = persisted;
  return r;
}

TEST(ReconcileJournal, ActionPerRecord) {
  EXPECT_EQ(journal_action(record("t", true, JournalStatus::kStaged, false), "drovar-j-"),
            JournalAction::kCommitStaged);
  EXPECT_EQ(journal_action(record("t", true, JournalStatus::kCommitted, true), "drovar-j-"),
            JournalAction::kCommitted);
  EXPECT_EQ(journal_action(record("t", true, JournalStatus::kFenced, false), "drovar-j-"),
            JournalAction::kFenced);
  // "drovar-j-" is a prefix of "drovar-j-2-t" but the prefix of job "j2" is not.
  EXPECT_EQ(journal_action(record("t", true, JournalStatus::kCommitted, false, "drovar-k-t"),
                           "drovar-j-"),
            JournalAction::kIgnore);
}

TEST(ReconcileJournal, CommittedRecordAppendsWhatTheStreamLacks) {
  Ledger streams{{"in-ready"}, {"in-failures"}};
  struct Case {
    const char* what;
    DurableResultRecord rec;
    TaskIdSet rerun;
    bool append;
    bool finished;
  };
  const std::vector<Case> cases = {
      {"persisted and present",
       record("in-ready", true, JournalStatus::kCommitted, true),
       {},
       false,
       true},
      {"not persisted, line already there (crash after the append)",
       record("in-ready", true, JournalStatus::kCommitted, false),
       {},
       true,
       true},
      {"persisted but the line was lost to a power cut",
       record("lost", true, JournalStatus::kCommitted, true),
       {},
       true,
       true},
      {"a failure looks in the failure stream",
       record("in-ready", false, JournalStatus::kCommitted, true),
       {},
       true,
       true},
      {"failure being rerun is not finished",
       record("in-failures", false, JournalStatus::kCommitted, true),
       {"in-failures"},
       false,
       false},
      {"success is finished even when named for rerun",
       record("in-ready", true, JournalStatus::kCommitted, true),
       {"in-ready"},
       false,
       true},
  };
  for (const Case& c : cases) {
    CommittedPlan plan = plan_committed_record(c.rec, streams, c.rerun);
    EXPECT_EQ(plan.append, c.append) << c.what;
    EXPECT_EQ(plan.finished, c.finished) << c.what;
  }
}

TEST(ReconcileStore, OnlyACompletedCommitSettlesARerunTask) {
  auto commit = [](RunState state) {
    return CommittedRun{{"r", "t", "a", 1, state, std::nullopt, "d"}, 0};
  };
  EXPECT_TRUE(commit_settles_task(commit(RunState::kFailed), "t", {}));
  EXPECT_TRUE(commit_settles_task(commit(RunState::kCompleted), "t", {"t"}));
  EXPECT_FALSE(commit_settles_task(commit(RunState::kFailed), "t", {"t"}));
  EXPECT_FALSE(commit_settles_task(commit(RunState::kCancelled), "t", {"t"}));
}

TEST(ReconcileReportTest, RetryNeverTakesBackWhatOthersHoldOrFinished) {
  ReconcileReport report;
  report.retry = {"fenced-then-committed-elsewhere", "fenced-now-active", "orphan"};
  report.finished = {"fenced-then-committed-elsewhere", "done"};
  report.active_ids = {"fenced-now-active"};
  settle_retry(report);
  EXPECT_EQ(report.retry, TaskIdSet{"orphan"});

  TaskIdSet done = {"orphan", "resumed"};
  apply_reconcile(report, done);
  EXPECT_EQ(done,
            (TaskIdSet{"done", "fenced-now-active", "fenced-then-committed-elsewhere", "resumed"}));
}

TEST(ReconcileReportTest, LineOnlyWhenSomethingWasDone) {
  ReconcileReport report;
  EXPECT_EQ(reconcile_line(report), std::nullopt);
  report.active = 2;
  report.active_ids = {"a", "b"};
  EXPECT_EQ(reconcile_line(report), std::nullopt);
  report.sink = 1;
  report.retry = {"x"};
  EXPECT_EQ(reconcile_line(report), "[reconcile] commits=0 sink=1 fenced=0 active=2 retry=1");
}

}  // namespace
}  // namespace drovar
