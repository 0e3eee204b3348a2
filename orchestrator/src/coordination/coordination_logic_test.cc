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

TEST(LeaseOutcome, GrantedSetAsideSettledElsewhereOrRefused) {
  RunLeaseRecord theirs{"r", "t", 3, "other", 10, 123, std::nullopt};
  RunLeaseRecord ours{"r", "t", 3, "me", 10, 123, std::nullopt};
  CommittedRun commit{{"r", "t", "a", 2, RunState::kCompleted, std::nullopt, "sha256:x"}, 5};
  const std::string held_by_other = "Run r lease epoch 3 is held by other until 123";
  const std::string held_by_me = "Run r lease epoch 3 is held by me until 123";
  const std::string committed = "Run r is already committed";
  using V = LeaseVerdict;
  struct Case {
    const char* what;
    LeaseAcquireOutcome outcome;
    bool private_root;
    V verdict;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"granted, shared", LeaseAcquired{ours}, false, V::kGranted, ""},
      {"granted, private", LeaseAcquired{ours}, true, V::kGranted, ""},
      {"held by another driver, shared", LeaseHeld{theirs}, false, V::kHeldElsewhere, ""},
      {"held by someone, private", LeaseHeld{theirs}, true, V::kRefused, held_by_other},
      {"held in our own name, shared", LeaseHeld{ours}, false, V::kRefused, held_by_me},
      {"committed, shared", LeaseAlreadyCommitted{commit}, false, V::kDoneElsewhere, ""},
      {"committed, private", LeaseAlreadyCommitted{commit}, true, V::kRefused, committed},
  };
  for (const Case& c : cases) {
    LeaseJudgement judged = judge_lease_outcome("r", c.outcome, "me", c.private_root);
    EXPECT_EQ(judged.verdict, c.verdict) << c.what;
    EXPECT_EQ(judged.error, c.error) << c.what;
    bool names_a_lease = c.verdict == V::kGranted || c.verdict == V::kHeldElsewhere;
    EXPECT_EQ(judged.lease.has_value(), names_a_lease) << c.what;
    if (names_a_lease) EXPECT_EQ(judged.lease->epoch, 3u) << c.what;
  }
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
    bool store_lost;
  };
  const std::vector<Case> cases = {
      {"renewed", RenewalEvent::kRenewed, 5000, true, false, "", false},
      {"refused cancels at once", RenewalEvent::kRefused, 10, false, true,
       "Run lease ownership lost", false},
      {"refused after a whole TTL is still a refusal", RenewalEvent::kRefused, 5000, false, true,
       "Run lease ownership lost", false},
      {"error tolerated within the TTL", RenewalEvent::kFailed, 999, true, false,
       "Run lease renewal failed", false},
      {"error after a whole TTL gives up", RenewalEvent::kFailed, 1000, false, true,
       "Run lease renewal failed", true},
      {"deadline", RenewalEvent::kDeadlinePassed, 1000, false, true,
       "Run lease renewal exceeded its validity deadline", true},
  };
  for (const Case& c : cases) {
    KeeperStep step = next_keeper_step(c.event, c.since_ms, 1000);
    EXPECT_EQ(step.keep_renewing, c.keep) << c.what;
    EXPECT_EQ(step.cancel_run, c.cancel) << c.what;
    EXPECT_EQ(step.warning ? std::string(step.warning) : "", c.warning) << c.what;
    EXPECT_EQ(step.store_lost, c.store_lost) << c.what;
  }
}

TEST(Recovery, ClassOfALeaseWithoutCommit) {
  const std::uint64_t now = 1000;
  RunLeaseRecord live{"r", "t", 2, "o", 0, now + 1, std::nullopt};
  RunLeaseRecord expired{"r", "t", 2, "o", 0, now, std::nullopt};
  auto attempt = [](std::uint64_t epoch, AttemptState state, std::uint64_t expires) {
    return AttemptRecord{1, "r", "a", epoch, state, 0, expires, std::nullopt};
  };
  const RecoveryScope shared{false, false};
  const RecoveryScope dead_store{true, false};   // the earlier drovar took its store along
  const RecoveryScope live_store{true, true};    // its store outlived it
  using C = RecoveryClass;
  struct Case {
    const char* what;
    RunLeaseRecord lease;
    std::optional<AttemptRecord> attempt;
    C on_shared, on_dead_store, on_live_store;
  };
  const std::vector<Case> cases = {
      {"no attempt, live lease", live, std::nullopt, C::kWaitForHolder, C::kTakeOver,
       C::kTakeOver},
      {"no attempt, expired lease", expired, std::nullopt, C::kTakeOver, C::kTakeOver,
       C::kTakeOver},
      {"attempt of another epoch", live, attempt(1, AttemptState::kActive, now + 50),
       C::kTakeOver, C::kTakeOver, C::kTakeOver},
      {"live active attempt", expired, attempt(2, AttemptState::kActive, now + 1),
       C::kWaitForAttempt, C::kTakeOver, C::kWaitForAttempt},
      {"expired active attempt", live, attempt(2, AttemptState::kActive, now), C::kTakeOver,
       C::kTakeOver, C::kTakeOver},
      {"terminal attempt", expired, attempt(2, AttemptState::kTerminal, 0), C::kFinished,
       C::kFinished, C::kFinished},
      // A live holder commits its own result; only a private root's holder is surely gone.
      {"terminal attempt, live lease", live, attempt(2, AttemptState::kTerminal, 0),
       C::kWaitForHolder, C::kFinished, C::kFinished},
      {"terminal attempt of another epoch", live, attempt(1, AttemptState::kTerminal, 0),
       C::kTakeOver, C::kTakeOver, C::kTakeOver},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_recovery(c.lease, c.attempt, now, shared), c.on_shared) << c.what;
    EXPECT_EQ(classify_recovery(c.lease, c.attempt, now, dead_store), c.on_dead_store) << c.what;
    EXPECT_EQ(classify_recovery(c.lease, c.attempt, now, live_store), c.on_live_store) << c.what;
  }
}

TEST(Recovery, AWaitEndsCommittedElsewhereFinishedOrTakenOver) {
  const std::uint64_t now = 1000;
  RunLeaseRecord lease{"r", "t", 2, "o", 0, now + 500, std::nullopt};
  auto run_with = [&](std::optional<RunState> committed) {
    RunControlRecord run{3, "r", lease, std::nullopt};
    if (committed) {
      run.commit = CommittedRun{{"r", "t", "a", 2, *committed, std::nullopt, "sha256:x"}, now};
    }
    return run;
  };
  AttemptRecord active{1, "r", "a", 2, AttemptState::kActive, 0, now + 500, std::nullopt};
  AttemptRecord ended = active;
  ended.state = AttemptState::kTerminal;
  const RecoveryScope shared{false, false}, live_store{true, true}, dead_store{true, false};
  using W = WaitOutcome;
  struct Case {
    const char* what;
    std::optional<RunControlRecord> run;
    std::optional<AttemptRecord> attempt;
    TaskIdSet rerun;
    RecoveryScope scope;
    W expected;
  };
  const std::vector<Case> cases = {
      {"holder still at it", run_with(std::nullopt), std::nullopt, {}, shared, W::kStillWaiting},
      {"Attempt still heartbeats", run_with(std::nullopt), active, {}, live_store,
       W::kStillWaiting},
      {"its store went away", run_with(std::nullopt), active, {}, dead_store, W::kTakeOver},
      {"Attempt ended", run_with(std::nullopt), ended, {}, live_store, W::kFinished},
      {"Attempt ended, its holder commits", run_with(std::nullopt), ended, {}, shared,
       W::kStillWaiting},
      {"committed by its holder", run_with(RunState::kCompleted), std::nullopt, {}, shared,
       W::kDoneElsewhere},
      {"failed there, not rerun", run_with(RunState::kFailed), std::nullopt, {}, shared,
       W::kDoneElsewhere},
      {"failed there, rerun here", run_with(RunState::kFailed), std::nullopt, {"t"}, shared,
       W::kTakeOver},
      {"record gone", std::nullopt, std::nullopt, {}, shared, W::kTakeOver},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judge_wait(c.run, c.attempt, "t", c.rerun, now, c.scope), c.expected) << c.what;
  }
  EXPECT_EQ(wait_expiry(lease, active), now + 500);
  EXPECT_EQ(wait_expiry(lease, std::nullopt), lease.expires_at_unix_ms);
  EXPECT_EQ(wait_expiry(lease, ended), lease.expires_at_unix_ms);  // its holder is waited for
}

TEST(Recovery, WaitingLineNamesWhoseRunsAndWhenTheyExpire) {
  EXPECT_EQ(waiting_line(2, 28'000, 1, true),
            "[reconcile] waiting for 2 Runs of an earlier drovar (their leases expire within 28 s)");
  EXPECT_EQ(waiting_line(1, 1'500, 1'000, false),
            "[reconcile] waiting for 1 Run of other drivers (its lease expires within 1 s)");
  EXPECT_EQ(waiting_line(3, 5, 10, true),
            "[reconcile] waiting for 3 Runs of an earlier drovar (their leases expire within 0 s)");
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
