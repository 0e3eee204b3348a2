#include "coordination/run_coordinator.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "coordination/coordination_test_support.h"
#include "sink/result_digest.h"
#include "run/run_result.h"

namespace drovar {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;

class RunCoordinatorTest : public testing::StoreFixture {
 protected:
  std::shared_ptr<RunCoordinator> open_with(std::shared_ptr<RunControl> control,
                                            const std::string& name,
                                            std::uint64_t lease_ttl_ms = 60000) {
    CoordinatorSettings settings;
    settings.sink_dir = sink_dir(name);
    settings.job_id = "job";
    settings.lease_ttl_ms = lease_ttl_ms;
    return run(RunCoordinator::open(std::move(control), open_sink(name), pool_, settings));
  }

  // The Run result of `task`'s Attempt, completed with its value.
  static OrderedJson completed_run(const std::string& task, const std::string& attempt) {
    RunResult finished;
    finished.run_id = "drovar-job-" + task;
    finished.attempt_id = attempt;
    finished.lease_epoch = 1;
    finished.state = RunState::kCompleted;
    finished.started_at_unix_ms = 1;
    finished.finished_at_unix_ms = 2;
    finished.output = ProcessOutput{};
    finished.output->stdout_text =
        TaskResult::success(task, OrderedJson(7), "slot", 1.0).to_json().dump() + "\n";
    return finished.to_json();
  }
};

// Where a request to the store fails on its way, as a store that dies or a
// connection that drops would make it fail.
enum class Fault {
  kNone,
  kBindNeverArrives,    // bind_attempt fails before the store sees it
  kCommitNeverArrives,  // commit_run fails before the store sees it
  kCommitReplyLost,     // the store commits, and its answer is lost
};

// How a store that goes away for a while fails a request.
enum class Outage {
  kRefused,      // the connection is refused: the request never arrives
  kUnavailable,  // the store answers that its database is away, and to send again
  kReplyLost,    // the store carries the request out and its answer is lost
};

// The real store behind a fault point; every request passes through untouched
// but the one that `fault` names, and, while an outage lasts, every one.
class FaultyControl final : public RunControl {
 public:
  explicit FaultyControl(std::shared_ptr<RunControl> store) : store_(std::move(store)) {}
  Fault fault = Fault::kNone;
  Outage outage = Outage::kRefused;
  std::atomic<int> failing_requests{0};  // the next so many requests meet the outage
  std::atomic<bool> down{false};         // every request meets the outage while set
  std::atomic<int> failing_commits{0};   // the next so many commit_run requests meet it
  std::atomic<int> failed_renewals{0};
  std::atomic<int> renewals{0};  // answered

  asio::awaitable<LeaseAcquireOutcome> acquire_lease(std::string run_id,
                                                     std::optional<std::string> task_id,
                                                     std::string owner,
                                                     std::uint64_t ttl_ms) override {
    return through(
        store_->acquire_lease(std::move(run_id), std::move(task_id), std::move(owner), ttl_ms));
  }
  asio::awaitable<LeaseAcquireOutcome> takeover_lease(std::string run_id,
                                                      std::optional<std::string> task_id,
                                                      std::string owner,
                                                      std::uint64_t ttl_ms) override {
    return through(
        store_->takeover_lease(std::move(run_id), std::move(task_id), std::move(owner), ttl_ms));
  }
  asio::awaitable<bool> bind_attempt(std::string run_id, std::uint64_t epoch,
                                     std::string attempt_id) override {
    if (fault == Fault::kBindNeverArrives) throw Error("connection reset");
    co_return co_await through(
        store_->bind_attempt(std::move(run_id), epoch, std::move(attempt_id)));
  }
  asio::awaitable<bool> renew_lease(std::string run_id, std::uint64_t epoch, std::string owner,
                                    std::uint64_t ttl_ms) override {
    try {
      bool renewed =
          co_await through(store_->renew_lease(std::move(run_id), epoch, std::move(owner), ttl_ms));
      renewals += 1;
      co_return renewed;
    } catch (...) {
      failed_renewals += 1;
      throw;
    }
  }
  asio::awaitable<CommitRunOutcome> commit_run(RunCommit commit) override {
    if (fault == Fault::kCommitNeverArrives) throw Error("connection reset");
    CommitRunOutcome outcome =
        failing_commits.fetch_sub(1) > 0
            ? co_await meet_outage(store_->commit_run(std::move(commit)))
            : co_await through(store_->commit_run(std::move(commit)));
    if (fault == Fault::kCommitReplyLost) throw Error("connection reset");
    co_return outcome;
  }
  asio::awaitable<std::optional<RunControlRecord>> get_run(std::string run_id) override {
    return through(store_->get_run(std::move(run_id)));
  }
  asio::awaitable<std::vector<RunControlRecord>> list_runs() override {
    return through(store_->list_runs());
  }
  asio::awaitable<std::optional<AttemptRecord>> get_attempt(std::string run_id) override {
    return through(store_->get_attempt(std::move(run_id)));
  }
  asio::awaitable<bool> publish_attempt_active(std::string run_id, std::string attempt_id,
                                               std::uint64_t lease_epoch,
                                               std::uint64_t ttl_ms) override {
    return store_->publish_attempt_active(std::move(run_id), std::move(attempt_id), lease_epoch,
                                          ttl_ms);
  }
  asio::awaitable<bool> heartbeat_attempt(std::string run_id, std::string attempt_id,
                                          std::uint64_t lease_epoch,
                                          std::uint64_t ttl_ms) override {
    return store_->heartbeat_attempt(std::move(run_id), std::move(attempt_id), lease_epoch, ttl_ms);
  }
  asio::awaitable<bool> publish_attempt_terminal(std::string run_id, std::string attempt_id,
                                                 std::uint64_t lease_epoch,
                                                 OrderedJson result) override {
    return store_->publish_attempt_terminal(std::move(run_id), std::move(attempt_id), lease_epoch,
                                            std::move(result));
  }
  asio::awaitable<TrajectoryAppendResponse> append_trajectory(
      TrajectoryAppendRequest request) override {
    return store_->append_trajectory(std::move(request));
  }

 private:
  // The errors the real client gives for each kind of outage.
  Error outage_error() const {
    if (outage == Outage::kUnavailable) {
      return Error(
          "Annalet: run-control store: run-control database postgresql://u@db/jobs is "
          "unavailable; the request may be sent again: connection refused");
    }
    return Error("Connection refused").with_context("connect Annalet control endpoint 127.0.0.1:9");
  }
  bool meets_outage() { return down || failing_requests.fetch_sub(1) > 0; }

  template <typename T>
  asio::awaitable<T> through(asio::awaitable<T> request) {
    if (meets_outage()) return meet_outage(std::move(request));
    return request;
  }
  template <typename T>
  asio::awaitable<T> meet_outage(asio::awaitable<T> request) {
    if (outage != Outage::kReplyLost) throw outage_error();
    co_await std::move(request);
    throw outage_error();
  }

  std::shared_ptr<RunControl> store_;
};

TEST_F(RunCoordinatorTest, OpenWithoutControlIsRefused) {
  EXPECT_EQ(failure_of(RunCoordinator::open(nullptr, open_sink(), pool_, {})),
            "open Drovar Run coordinator: durable coordinator requires Annalet control");
}

TEST_F(RunCoordinatorTest, FreshCommitJournalsEveryStepAndWritesOneLine) {
  auto coordinator = open_coordinator();
  LeaseGrant grant = std::get<LeaseGrant>(run(coordinator->acquire_lease("t1")));
  EXPECT_EQ(grant.run_id, "drovar-job-t1");
  EXPECT_EQ(grant.epoch, 1u);
  EXPECT_EQ(coordinator->live_keepers(), 1u);

  TaskResult result = result_for("t1", grant, true);
  run(coordinator->commit(result));
  DurableResultRecord record = journal_record("t1");
  EXPECT_EQ(record.status, JournalStatus::kCommitted);
  EXPECT_TRUE(record.sink_persisted);
  EXPECT_EQ(record.lease_epoch, 1u);
  EXPECT_EQ(record.result_digest, result_digest(result));
  EXPECT_EQ(lines_of("t1"), 1u);

  auto stored = run(store_.client->get_run("drovar-job-t1"));
  ASSERT_TRUE(stored && stored->commit);
  EXPECT_EQ(stored->commit->commit.state, RunState::kCompleted);
  EXPECT_EQ(stored->commit->commit.result_digest, result_digest(result));

  coordinator->release(grant.run_id);
  EXPECT_TRUE(grant.run_token.is_cancelled());
  EXPECT_EQ(coordinator->live_keepers(), 0u);
  coordinator->release(grant.run_id);  // a second release is harmless
}

TEST_F(RunCoordinatorTest, ASecondCommitOfTheSameTaskIsRefused) {
  auto coordinator = open_coordinator();
  LeaseGrant grant = std::get<LeaseGrant>(run(coordinator->acquire_lease("t")));
  TaskResult first = result_for("t", grant, true);
  run(coordinator->commit(first));
  // The very same result again (a retried hand-over) is accepted and adds nothing.
  run(coordinator->commit(first));
  EXPECT_EQ(lines_of("t"), 1u);

  TaskResult other = result_for("t", grant, false, "attempt-x");
  EXPECT_EQ(failure_of(coordinator->commit(other)),
            "Run result attempt attempt-x no longer owns lease epoch 1");
  EXPECT_EQ(lines_of("t", kFailureStream), 0u);
  // On a shared root another driver may have committed it: settled, not an error.
  EXPECT_TRUE(std::holds_alternative<DoneElsewhere>(run(coordinator->acquire_lease("t"))));
  EXPECT_EQ(coordinator->recovery_counts({}).done_elsewhere, 1u);
  CoordinatorSettings private_root;
  private_root.private_root = true;
  auto alone = open_coordinator(private_root, "alone");
  EXPECT_EQ(failure_of(alone->acquire_lease("t")), "Run drovar-job-t is already committed");
}

TEST_F(RunCoordinatorTest, LeaseHeldByAnotherOwnerIsSetAsideOnASharedRootAndAnErrorOnAPrivateOne) {
  run(store_.client->acquire_lease("drovar-job-t", "t", "someone-else", 600000));
  auto shared = open_coordinator();
  auto held = run(shared->acquire_lease("t"));
  ASSERT_TRUE(std::holds_alternative<HeldElsewhere>(held));
  EXPECT_EQ(std::get<HeldElsewhere>(held).lease.owner, "someone-else");
  EXPECT_EQ(shared->live_keepers(), 0u);

  CoordinatorSettings private_root;
  private_root.private_root = true;
  auto alone = open_coordinator(private_root, "alone");
  std::string error = failure_of(alone->acquire_lease("t"));
  EXPECT_TRUE(error.starts_with("Run drovar-job-t lease epoch 1 is held by someone-else until "))
      << error;
  EXPECT_EQ(alone->live_keepers(), 0u);
}

TEST_F(RunCoordinatorTest, SetAsideRunsEndDoneElsewhereOrTakenOverOnceTheirLeasesExpire) {
  run(store_.client->acquire_lease("drovar-job-kept", "kept", "other-driver", 600000));
  run(store_.client->acquire_lease("drovar-job-dropped", "dropped", "dead-driver", 1500));
  CoordinatorSettings settings;
  settings.wait_poll = std::chrono::milliseconds(20);
  auto coordinator = open_coordinator(settings);
  std::map<std::string, WaitingRun> set_aside;
  for (const std::string task : {"kept", "dropped"}) {
    auto held = run(coordinator->acquire_lease(task));
    ASSERT_TRUE(std::holds_alternative<HeldElsewhere>(held)) << task;
    set_aside["drovar-job-" + task] =
        WaitingRun{task, std::get<HeldElsewhere>(held).lease, std::nullopt};
  }
  run(store_.client->commit_run({"drovar-job-kept", "kept", "their-attempt", 1,
                                 RunState::kCompleted, std::nullopt, "sha256:kept"}));
  TaskIdSet again = run(coordinator->wait_for_set_aside(std::move(set_aside)));
  EXPECT_EQ(again, TaskIdSet{"dropped"});
  LeaseGrant taken = std::get<LeaseGrant>(run(coordinator->acquire_lease("dropped")));
  EXPECT_EQ(taken.epoch, 2u);
  RecoveryCounts counts = coordinator->recovery_counts({});
  EXPECT_EQ(counts.waited_for, 2u);
  EXPECT_EQ(counts.done_elsewhere, 1u);
  EXPECT_EQ(counts.taken_over, 1u);
  EXPECT_EQ(lines_of("kept"), 0u);  // its line is in the other driver's sink
}

TEST_F(RunCoordinatorTest, KeeperCancelsTheRunWhenTheLeaseIsTakenOver) {
  CoordinatorSettings settings;
  settings.lease_ttl_ms = 1000;  // renews every 333 ms
  auto coordinator = open_coordinator(settings);
  LeaseGrant grant = std::get<LeaseGrant>(run(coordinator->acquire_lease("t")));
  // The lease outlives several renewals while it is ours.
  run([](LeaseGrant grant) -> asio::awaitable<void> {
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(1200));
    co_await wait.async_wait(asio::use_awaitable);
    EXPECT_FALSE(grant.run_token.is_cancelled());
  }(grant));
  auto taken = run(store_.client->takeover_lease(grant.run_id, "t", "thief", 60000));
  ASSERT_TRUE(std::holds_alternative<LeaseAcquired>(taken));
  run(grant.run_token.wait());  // the next renewal is refused

  // The old owner's late result is fenced and never reaches the streams.
  EXPECT_EQ(failure_of(coordinator->commit(result_for("t", grant, true))),
            "Run result attempt attempt-t-1 no longer owns lease epoch 1");
  EXPECT_EQ(journal_record("t").status, JournalStatus::kFenced);
  EXPECT_EQ(lines_of("t"), 0u);
}

TEST_F(RunCoordinatorTest, CrashAfterAnyCommitStepLeavesExactlyOneLineAfterReconcile) {
  for (int k = static_cast<int>(CommitStep::kStaged); k < static_cast<int>(CommitStep::kPersisted);
       ++k) {
    SCOPED_TRACE("crash after step " + std::to_string(k));
    std::string task = "t" + std::to_string(k);
    std::string sink = "sink" + std::to_string(k);
    {
      CoordinatorSettings settings;
      settings.after_commit_step = [k](CommitStep step) {
        if (static_cast<int>(step) == k) throw Error("simulated crash");
      };
      auto crashing = open_coordinator(settings, sink);
      LeaseGrant grant = std::get<LeaseGrant>(run(crashing->acquire_lease(task)));
      EXPECT_EQ(failure_of(crashing->commit(result_for(task, grant, true))), "simulated crash");
    }
    auto restarted = open_coordinator({}, sink);
    ReconcileReport report = run(restarted->reconcile());
    EXPECT_TRUE(report.finished.contains(task));
    EXPECT_TRUE(report.retry.empty());
    EXPECT_EQ(lines_of(task, kReadyStream, sink), 1u);
    DurableResultRecord record = journal_record(task, sink);
    EXPECT_EQ(record.status, JournalStatus::kCommitted);
    EXPECT_TRUE(record.sink_persisted);
    // A second restart finds nothing left to do.
    auto again = open_coordinator({}, sink);
    ReconcileReport second = run(again->reconcile());
    EXPECT_EQ(second.commits + second.sink + second.fenced, 0u);
    EXPECT_EQ(lines_of(task, kReadyStream, sink), 1u);
  }
}

TEST_F(RunCoordinatorTest, RequestThatFailsOnItsWayNeverFencesAndTheLineArrivesOnce) {
  const std::pair<Fault, const char*> cases[] = {
      {Fault::kBindNeverArrives, "bind"},
      {Fault::kCommitNeverArrives, "commit"},
      {Fault::kCommitReplyLost, "reply"},
  };
  for (auto [fault, name] : cases) {
    SCOPED_TRACE(name);
    const std::string task = std::string("t-") + name, sink = std::string("sink-") + name;
    auto faulty = std::make_shared<FaultyControl>(store_.client);
    faulty->fault = fault;
    {
      // The sink writer's commit fails with the error and leaves the result staged.
      auto coordinator = open_with(faulty, sink);
      LeaseGrant grant = std::get<LeaseGrant>(run(coordinator->acquire_lease(task)));
      EXPECT_EQ(failure_of(coordinator->commit(result_for(task, grant, true))), "connection reset");
      EXPECT_EQ(journal_record(task, sink).status, JournalStatus::kStaged);
    }
    {
      // Start-up meets the same fault: the run stops with it, nothing fenced.
      auto coordinator = open_with(faulty, sink);
      EXPECT_EQ(failure_of(coordinator->reconcile()), "reconcile Drovar Runs: connection reset");
      EXPECT_EQ(journal_record(task, sink).status, JournalStatus::kStaged);
      EXPECT_EQ(lines_of(task, kReadyStream, sink), 0u);
    }
    // The store answers again: the result is committed (or found committed)
    // and its line written, once.
    auto restarted = open_coordinator({}, sink);
    ReconcileReport report = run(restarted->reconcile());
    EXPECT_TRUE(report.finished.contains(task));
    EXPECT_TRUE(report.retry.empty());
    EXPECT_EQ(report.fenced, 0u);
    EXPECT_EQ(lines_of(task, kReadyStream, sink), 1u);
    DurableResultRecord record = journal_record(task, sink);
    EXPECT_EQ(record.status, JournalStatus::kCommitted);
    EXPECT_TRUE(record.sink_persisted);
    EXPECT_EQ(run(open_coordinator({}, sink)->reconcile()).sink, 0u);
    EXPECT_EQ(lines_of(task, kReadyStream, sink), 1u);
  }
}

// Waits, up to `limit`, for `done` to hold, looking every 10 ms; false when
// it never did.
asio::awaitable<bool> eventually(std::function<bool()> done,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return true;
}

TEST_F(RunCoordinatorTest, StoreThatFailsRequestsThenRecoversLosesAndDoublesNothing) {
  struct Case {
    const char* what;
    Outage outage;
  };
  const Case cases[] = {
      {"connections refused", Outage::kRefused},
      {"database unavailable", Outage::kUnavailable},
      // A resent acquisition is granted the next epoch, a resent commit finds
      // its own commit: nothing is committed twice.
      {"answers lost", Outage::kReplyLost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sink = std::string("sink-") + c.what;
    auto faulty = std::make_shared<FaultyControl>(store_.client);
    faulty->outage = c.outage;
    auto coordinator = open_with(faulty, sink);
    const std::string a = sink + "-a", b = sink + "-b";
    for (const std::string& task : {a, b}) {
      faulty->failing_requests = 3;  // the acquisition's
      LeaseGrant grant = std::get<LeaseGrant>(run(coordinator->acquire_lease(task)));
      faulty->failing_requests = 2;  // the bind's
      faulty->failing_commits = 2;
      run(coordinator->commit(result_for(task, grant, true)));
      coordinator->release(grant.run_id);
      EXPECT_EQ(lines_of(task, kReadyStream, sink), 1u);
      auto stored = run(store_.client->get_run(grant.run_id));
      ASSERT_TRUE(stored && stored->commit && stored->lease);
      EXPECT_EQ(stored->lease->epoch, grant.epoch);
      EXPECT_EQ(stored->commit->commit.lease_epoch, grant.epoch);
    }
    // The reads of a restart ride the outage out too; nothing is left to do.
    faulty->failing_requests = 2;
    ReconcileReport report = run(open_with(faulty, sink)->reconcile());
    EXPECT_TRUE(report.finished.contains(a) && report.finished.contains(b));
    EXPECT_EQ(report.commits + report.sink + report.fenced + report.retry.size(), 0u);
  }
}

TEST_F(RunCoordinatorTest, RenewalsRideOutAnOutageShorterThanTheLease) {
  auto faulty = std::make_shared<FaultyControl>(store_.client);
  auto coordinator = open_with(faulty, "sink", 3000);  // ticks every second
  LeaseGrant grant = std::get<LeaseGrant>(run(coordinator->acquire_lease("t")));
  faulty->down = true;
  // Three failed renewals well within the lease: resent after short pauses,
  // not a tick apart.
  EXPECT_TRUE(run(eventually([&] { return faulty->failed_renewals >= 3; })));
  faulty->down = false;
  EXPECT_TRUE(run(eventually([&] { return faulty->renewals >= 1; })));
  EXPECT_FALSE(grant.run_token.is_cancelled());
  run(coordinator->commit(result_for("t", grant, true)));
  EXPECT_EQ(lines_of("t"), 1u);
}

TEST_F(RunCoordinatorTest, StoreThatNeverComesBackFailsTheRunWithinTheLeaseAndLosesNothing) {
  auto faulty = std::make_shared<FaultyControl>(store_.client);
  faulty->outage = Outage::kUnavailable;
  auto coordinator = open_with(faulty, "sink", 1000);
  LeaseGrant running = std::get<LeaseGrant>(run(coordinator->acquire_lease("running")));
  LeaseGrant finished = std::get<LeaseGrant>(run(coordinator->acquire_lease("finished")));
  faulty->down = true;
  auto started = std::chrono::steady_clock::now();

  // The keepers give up once the lease may have run out, and cancel the Runs.
  run(running.run_token.wait());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  const std::string unreachable =
      "run-control store unreachable for 1 s: Annalet: run-control store: run-control database "
      "postgresql://u@db/jobs is unavailable; the request may be sent again: connection refused";
  // A result that was cancelled for the store's sake is not staged: its task
  // runs again on the next start.
  TaskResult cancelled = result_for("running", running, false);
  cancelled.cancelled = true;
  EXPECT_EQ(failure_of(coordinator->commit(cancelled)), unreachable);
  EXPECT_THROW(journal_record("running"), Error);
  // A real result stays staged, for the next start to settle.
  EXPECT_EQ(failure_of(coordinator->commit(result_for("finished", finished, true))), unreachable);
  EXPECT_EQ(journal_record("finished").status, JournalStatus::kStaged);
  // No further lease is asked for.
  EXPECT_EQ(failure_of(coordinator->acquire_lease("next")), unreachable);
  EXPECT_EQ(lines_of("finished") + lines_of("running"), 0u);
  coordinator.reset();

  // A request that holds no lease is given a TTL from its first failure.
  started = std::chrono::steady_clock::now();
  auto restarting = open_with(faulty, "sink", 1000);
  EXPECT_EQ(failure_of(restarting->reconcile()), "reconcile Drovar Runs: " + unreachable);
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
  EXPECT_LT(waited, std::chrono::seconds(3));

  // Back: the staged result is committed once; the cancelled task runs again.
  faulty->down = false;
  ReconcileReport report = run(open_with(faulty, "sink", 1000)->reconcile());
  EXPECT_TRUE(report.finished.contains("finished"));
  EXPECT_TRUE(report.retry.contains("running"));
  EXPECT_EQ(lines_of("finished"), 1u);
}

TEST_F(RunCoordinatorTest, ResultOfALeaseThatRanOutAndWasTakenOverIsFenced) {
  auto faulty = std::make_shared<FaultyControl>(store_.client);
  auto coordinator = open_with(faulty, "sink", 1000);
  LeaseGrant grant = std::get<LeaseGrant>(run(coordinator->acquire_lease("t")));
  faulty->down = true;
  run(grant.run_token.wait());
  // Another driver, which still reaches the store, takes the Run over.
  auto taken = run(store_.client->takeover_lease(grant.run_id, "t", "other", 60000));
  ASSERT_TRUE(std::holds_alternative<LeaseAcquired>(taken));
  faulty->down = false;
  EXPECT_EQ(failure_of(coordinator->commit(result_for("t", grant, true))),
            "Run result attempt attempt-t-1 no longer owns lease epoch 1");
  EXPECT_EQ(journal_record("t").status, JournalStatus::kFenced);
  EXPECT_EQ(lines_of("t"), 0u);
  // The store itself refuses the old epoch's commit.
  CommitRunOutcome stale = run(store_.client->commit_run(
      {grant.run_id, "t", "attempt-t-1", 1, RunState::kCompleted, std::nullopt, "sha256:x"}));
  EXPECT_TRUE(std::holds_alternative<CommitStaleLease>(stale));
}

TEST_F(RunCoordinatorTest, SettledRecordsAreFoldedAndARestartResumesFromTheSegments) {
  auto record_files = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(journal_dir_of(sink_dir())))
      n += is_record_file(e.path()) ? 1 : 0;
    return n;
  };
  {
    CoordinatorSettings settings;
    settings.fold_batch = 2;
    auto coordinator = open_coordinator(settings);
    for (auto [task, ok] : {std::pair{"a", true}, {"b", true}, {"c", false}}) {
      LeaseGrant grant = std::get<LeaseGrant>(run(coordinator->acquire_lease(task)));
      run(coordinator->commit(result_for(task, grant, ok)));
    }
    // The first two go into a segment, folded beside the commits; the third
    // waits for a full batch.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (record_files() != 1u && std::chrono::steady_clock::now() < deadline) {
      run([]() -> asio::awaitable<void> {
        asio::steady_timer tick(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
        co_await tick.async_wait(asio::use_awaitable);
      }());
    }
    EXPECT_EQ(record_files(), 1u);
  }
  auto restarted = open_coordinator();
  ReconcileReport report = run(restarted->reconcile());
  EXPECT_EQ(report.finished, (TaskIdSet{"a", "b", "c"}));
  EXPECT_EQ(report.commits + report.sink + report.fenced, 0u);
  EXPECT_EQ(record_files(), 0u);  // start-up folds whatever it settled
  EXPECT_EQ(lines_of("a") + lines_of("b") + lines_of("c", kFailureStream), 3u);

  // A failed task this run reruns is not settled by its folded record.
  CoordinatorSettings rerun;
  rerun.rerun_ids = {"c"};
  EXPECT_EQ(run(open_coordinator(rerun)->reconcile()).finished, (TaskIdSet{"a", "b"}));
  // Folded records of another job in the same sink are not this job's.
  auto foreign = run(
      RunCoordinator::open(store_.client, open_sink(), pool_,
                           {.sink_dir = sink_dir(), .job_id = "otherjob", .lease_ttl_ms = 60000}));
  EXPECT_TRUE(run(foreign->reconcile()).finished.empty());
}

TEST_F(RunCoordinatorTest, LineLostToPowerCutIsPutBackOnce) {
  {
    auto coordinator = open_coordinator();
    LeaseGrant ok = std::get<LeaseGrant>(run(coordinator->acquire_lease("ok")));
    LeaseGrant bad = std::get<LeaseGrant>(run(coordinator->acquire_lease("bad")));
    run(coordinator->commit(result_for("ok", ok, true)));
    run(coordinator->commit(result_for("bad", bad, false)));
  }
  // The journal says persisted, but the unsynced streams lost their lines.
  fs::resize_file(sink_dir() / kReadyStream, 0);
  fs::resize_file(sink_dir() / kFailureStream, 0);

  auto restarted = open_coordinator();
  ReconcileReport report = run(restarted->reconcile());
  EXPECT_EQ(report.sink, 2u);
  EXPECT_EQ(report.finished, (TaskIdSet{"bad", "ok"}));
  EXPECT_EQ(lines_of("ok"), 1u);
  EXPECT_EQ(lines_of("bad", kFailureStream), 1u);

  auto again = open_coordinator();
  EXPECT_EQ(run(again->reconcile()).sink, 0u);
  EXPECT_EQ(lines_of("ok"), 1u);
  EXPECT_EQ(lines_of("bad", kFailureStream), 1u);
}

TEST_F(RunCoordinatorTest, ReconcileHandlesEachJournalStatus) {
  fs::path journal = create_journal_dir(sink_dir());
  auto staged_record = [&](const std::string& task, std::uint64_t epoch, JournalStatus status,
                           bool persisted, const std::string& job = "job") {
    DurableResultRecord r;
    r.task_id = task;
    r.run_id = "drovar-" + job + "-" + task;
    r.attempt_id = "a-" + task;
    r.lease_epoch = epoch;
    r.result = TaskResult::success(task, OrderedJson(1), "w", 1.0);
    r.result.run_id = r.run_id;
    r.result.attempt_id = r.attempt_id;
    r.result.lease_epoch = epoch;
    r.result_digest = result_digest(r.result);
    r.status = status;
    r.sink_persisted = persisted;
    write_journal_record(journal, r);
    return r;
  };
  // staged under the lease that is still current: committed on the holder's behalf
  run(store_.client->acquire_lease("drovar-job-staged", "staged", "gone", 600000));
  staged_record("staged", 1, JournalStatus::kStaged, false);
  // staged under an epoch the store has moved past: fenced, run again
  run(store_.client->acquire_lease("drovar-job-stale", "stale", "gone", 1));
  run(store_.client->takeover_lease("drovar-job-stale", "stale", "gone-too", 1));
  staged_record("stale", 1, JournalStatus::kStaged, false);
  // committed, not yet appended
  run(store_.client->acquire_lease("drovar-job-unsent", "unsent", "gone", 600000));
  auto unsent = staged_record("unsent", 1, JournalStatus::kStaged, false);
  run(store_.client->commit_run({unsent.run_id, "unsent", unsent.attempt_id, 1,
                                 RunState::kCompleted, std::nullopt, unsent.result_digest}));
  staged_record("unsent", 1, JournalStatus::kCommitted, false);
  // fenced earlier, its holder long gone
  run(store_.client->acquire_lease("drovar-job-fenced", "fenced", "gone", 1));
  staged_record("fenced", 1, JournalStatus::kFenced, false);
  // fenced here, but whoever took the Run over is still at it
  run(store_.client->acquire_lease("drovar-job-taken", "taken", "thief", 600000));
  staged_record("taken", 1, JournalStatus::kFenced, false);
  // another job's record is not ours to touch
  staged_record("foreign", 1, JournalStatus::kStaged, false, "otherjob");

  auto coordinator = open_coordinator();
  ::testing::internal::CaptureStderr();
  ReconcileReport report = run(coordinator->reconcile());
  std::string printed = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(report.finished, (TaskIdSet{"staged", "unsent"}));
  EXPECT_EQ(report.retry, (TaskIdSet{"fenced", "stale"}));
  EXPECT_EQ(report.active_ids, TaskIdSet{"taken"});
  EXPECT_EQ(report.commits, 1u);
  EXPECT_EQ(report.sink, 2u);
  EXPECT_EQ(report.fenced, 3u);
  EXPECT_NE(printed.find("[reconcile] commits=1 sink=2 fenced=3 active=1 retry=2\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(lines_of("staged"), 1u);
  EXPECT_EQ(lines_of("unsent"), 1u);
  EXPECT_EQ(lines_of("stale"), 0u);
  EXPECT_EQ(lines_of("fenced"), 0u);
  EXPECT_EQ(lines_of("foreign"), 0u);
  EXPECT_EQ(journal_record("stale").status, JournalStatus::kFenced);
  EXPECT_EQ(journal_record("foreign").status, JournalStatus::kStaged);
  // Record files of the one-file-per-task form: the settled ones are folded
  // into a segment as they are read; the fenced and the foreign stay files.
  TaskIdSet files;
  for (const auto& r : read_journal(journal)) files.insert(r.task_id);
  EXPECT_EQ(files, (TaskIdSet{"fenced", "foreign", "stale", "taken"}));

  // Orphaned Runs are taken over when dispatched again.
  LeaseGrant retaken = std::get<LeaseGrant>(run(coordinator->acquire_lease("stale")));
  EXPECT_EQ(retaken.epoch, 3u);
}

TEST_F(RunCoordinatorTest, ReconcileClassifiesLeasesWithoutCommit) {
  const std::string live = "drovar-job-live", expired = "drovar-job-expired",
                    running = "drovar-job-running", ended = "drovar-job-ended";
  run(store_.client->acquire_lease(live, "live", "elsewhere", 600000));
  run(store_.client->acquire_lease(expired, "expired", "gone", 1));
  run(store_.client->acquire_lease(running, "running", "elsewhere", 600000));
  run(store_.client->publish_attempt_active(running, "att-r", 1, 600000));
  run(store_.client->acquire_lease(ended, "ended", "gone", 600000));
  run(store_.client->publish_attempt_active(ended, "att-e", 1, 600000));
  run(store_.client->publish_attempt_terminal(ended, "att-e", 1, completed_run("ended", "att-e")));

  auto coordinator = open_coordinator();
  ReconcileReport report = run(coordinator->reconcile());
  // The ended Attempt's holder still holds its lease: on a shared root it may
  // be alive and about to commit into its own sink, so it is waited for too.
  EXPECT_EQ(report.active_ids, (TaskIdSet{"live", "running", "ended"}));
  EXPECT_EQ(report.active, 3u);
  EXPECT_EQ(report.retry, TaskIdSet{"expired"});
  EXPECT_TRUE(report.finished.empty());
  EXPECT_EQ(report.commits, 0u);
  EXPECT_EQ(lines_of("ended"), 0u);
}

TEST_F(RunCoordinatorTest, ReconcileReadsTheStoreAPageAtATimeAndOnlyThisJobsRuns) {
  // Runs of other jobs on either side of this job's, sorted by run id.
  for (std::string run_id : {"drovar-jo-x", "drovar-job-a", "drovar-job-b", "drovar-job-c",
                             "drovar-job-d", "drovar-job-e", "drovar-job2-y"}) {
    std::string task = run_id.substr(run_id.rfind('-') + 1);
    run(store_.client->acquire_lease(run_id, task, "gone", 1));  // expired at once
  }
  CoordinatorSettings settings;
  settings.runs_page = 2;
  ReconcileReport report = run(open_coordinator(settings)->reconcile());
  EXPECT_EQ(report.retry, (TaskIdSet{"a", "b", "c", "d", "e"}));
}

// What an earlier drovar of this sink left in the store when it died: a lease
// without an Attempt, one whose Attempt heartbeated a moment ago, and one whose
// Attempt ended.
class PrivateRootTest : public RunCoordinatorTest {
 protected:
  void SetUp() override {
    RunCoordinatorTest::SetUp();
    run(store_.client->acquire_lease("drovar-job-bare", "bare", "dead-drovar", 600000));
    run(store_.client->acquire_lease("drovar-job-beating", "beating", "dead-drovar", 600000));
    run(store_.client->publish_attempt_active("drovar-job-beating", "att-b", 1, 600000));
    run(store_.client->acquire_lease("drovar-job-ended", "ended", "dead-drovar", 600000));
    run(store_.client->publish_attempt_active("drovar-job-ended", "att-e", 1, 600000));
    end_attempt("ended", "att-e");
  }

  void end_attempt(const std::string& task, const std::string& attempt) {
    ASSERT_TRUE(run(store_.client->publish_attempt_terminal("drovar-job-" + task, attempt, 1,
                                                            completed_run(task, attempt))));
  }

  std::shared_ptr<RunCoordinator> open_private(std::shared_ptr<std::atomic<bool>> store_alive) {
    CoordinatorSettings settings;
    settings.private_root = true;
    settings.earlier_store_alive = [store_alive] { return store_alive->load(); };
    settings.wait_poll = std::chrono::milliseconds(20);
    return open_coordinator(settings);
  }
};

TEST_F(PrivateRootTest, LeasesOfADeadDriverAreTakenOverAtOnce) {
  auto coordinator = open_private(std::make_shared<std::atomic<bool>>(false));
  ReconcileReport report = run(coordinator->reconcile());
  EXPECT_EQ(report.retry, (TaskIdSet{"bare", "beating"}));
  EXPECT_EQ(report.finished, TaskIdSet{"ended"});
  EXPECT_TRUE(report.waiting.empty());
  EXPECT_TRUE(report.active_ids.empty());
  EXPECT_EQ(lines_of("ended"), 1u);

  LeaseGrant bare = std::get<LeaseGrant>(run(coordinator->acquire_lease("bare")));
  EXPECT_EQ(bare.epoch, 2u);
  EXPECT_EQ(coordinator->recovery_counts(report).taken_over, 1u);
  coordinator->release(bare.run_id);
}

TEST_F(PrivateRootTest, AnAttemptThatStillHeartbeatsIsWaitedForAndCommittedWhenItEnds) {
  auto store_alive = std::make_shared<std::atomic<bool>>(true);
  auto coordinator = open_private(store_alive);
  ReconcileReport report = run(coordinator->reconcile());
  EXPECT_EQ(report.retry, TaskIdSet{"bare"});
  EXPECT_EQ(report.active_ids, TaskIdSet{"beating"});
  ASSERT_EQ(report.waiting.size(), 1u);

  // The Attempt ends while the wait is on: its result is committed here.
  ::testing::internal::CaptureStderr();
  run([&]() -> asio::awaitable<void> {
    asio::steady_timer later(co_await asio::this_coro::executor);
    later.expires_after(std::chrono::milliseconds(100));
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          co_await later.async_wait(asio::use_awaitable);
          co_await store_.client->publish_attempt_terminal(
              "drovar-job-beating", "att-b", 1, completed_run("beating", "att-b"));
        },
        asio::detached);
    co_await coordinator->wait_for_earlier_runs(report);
  }());
  std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("[reconcile] waiting for 1 Run of an earlier drovar (its lease expires "
                         "within "),
            std::string::npos)
      << printed;
  EXPECT_TRUE(report.waiting.empty());
  EXPECT_TRUE(report.active_ids.empty());
  EXPECT_TRUE(report.finished.contains("beating"));
  EXPECT_EQ(lines_of("beating"), 1u);
  RecoveryCounts counts = coordinator->recovery_counts(report);
  EXPECT_EQ(counts.waited_for, 1u);
  EXPECT_EQ(counts.done_elsewhere, 0u);
}

TEST_F(PrivateRootTest, AWaitEndsInATakeoverOnceTheEarlierStoreIsGone) {
  auto store_alive = std::make_shared<std::atomic<bool>>(true);
  auto coordinator = open_private(store_alive);
  ReconcileReport report = run(coordinator->reconcile());
  ASSERT_EQ(report.waiting.size(), 1u);
  store_alive->store(false);
  run(coordinator->wait_for_earlier_runs(report));
  EXPECT_EQ(report.retry, (TaskIdSet{"bare", "beating"}));
  EXPECT_TRUE(report.active_ids.empty());
  LeaseGrant beating = std::get<LeaseGrant>(run(coordinator->acquire_lease("beating")));
  EXPECT_EQ(beating.epoch, 2u);  // taken over, not acquired
  coordinator->release(beating.run_id);
}

TEST_F(PrivateRootTest, CancellingTheJobEndsTheWaitAndLeavesTheRunSkipped) {
  CoordinatorSettings settings;
  settings.private_root = true;
  settings.earlier_store_alive = [] { return true; };
  settings.wait_poll = std::chrono::milliseconds(20);
  settings.job_token.cancel();
  auto coordinator = open_coordinator(settings);
  ReconcileReport report = run(coordinator->reconcile());
  run(coordinator->wait_for_earlier_runs(report));
  EXPECT_EQ(report.active_ids, TaskIdSet{"beating"});
  EXPECT_EQ(report.waiting.size(), 1u);
}

TEST_F(RunCoordinatorTest, OnASharedRootALeaseCommittedByItsHolderIsDoneElsewhere) {
  run(store_.client->acquire_lease("drovar-job-theirs", "theirs", "other-driver", 600000));
  CoordinatorSettings settings;
  settings.wait_poll = std::chrono::milliseconds(20);
  auto coordinator = open_coordinator(settings);
  ReconcileReport report = run(coordinator->reconcile());
  EXPECT_EQ(report.active_ids, TaskIdSet{"theirs"});
  run(store_.client->commit_run({"drovar-job-theirs", "theirs", "their-attempt", 1,
                                 RunState::kCompleted, std::nullopt, "sha256:theirs"}));
  run(coordinator->wait_for_earlier_runs(report));
  EXPECT_TRUE(report.finished.contains("theirs"));
  EXPECT_EQ(report.done_elsewhere, 1u);
  EXPECT_EQ(lines_of("theirs"), 0u);  // its line is in the other driver's sink
}

TEST_F(RunCoordinatorTest, OnASharedRootRunsHeldAtStartUpAreSetAsideNotWaitedFor) {
  // One holder alive; one gone, its lease out but its Attempt still running.
  run(store_.client->acquire_lease("drovar-job-theirs", "theirs", "other-driver", 600000));
  run(store_.client->acquire_lease("drovar-job-orphan", "orphan", "gone", 1));
  run(store_.client->publish_attempt_active("drovar-job-orphan", "att-o", 1, 600000));
  CoordinatorSettings settings;
  settings.wait_poll = std::chrono::milliseconds(20);
  auto coordinator = open_coordinator(settings);
  ReconcileReport report = run(coordinator->reconcile());
  coordinator->set_aside_earlier_runs(report);
  // Nothing to wait for before dispatch, and both tasks left to the plan.
  EXPECT_TRUE(report.waiting.empty());
  EXPECT_TRUE(report.active_ids.empty());
  std::map<std::string, WaitingRun> set_aside;
  for (const std::string task : {"theirs", "orphan"}) {
    auto held = run(coordinator->acquire_lease(task));
    // The orphan's lease has run out, yet its Attempt may still end it: it is
    // not run a second time beside that Attempt.
    ASSERT_TRUE(std::holds_alternative<HeldElsewhere>(held)) << task;
    set_aside["drovar-job-" + task] =
        WaitingRun{task, std::get<HeldElsewhere>(held).lease, std::nullopt};
  }
  EXPECT_EQ(coordinator->live_keepers(), 0u);
  run(store_.client->commit_run({"drovar-job-theirs", "theirs", "their-attempt", 1,
                                 RunState::kCompleted, std::nullopt, "sha256:theirs"}));
  run(store_.client->publish_attempt_terminal("drovar-job-orphan", "att-o", 1,
                                              completed_run("orphan", "att-o")));
  EXPECT_EQ(run(coordinator->wait_for_set_aside(std::move(set_aside))), TaskIdSet{});
  EXPECT_EQ(lines_of("theirs"), 0u);  // in its holder's sink
  EXPECT_EQ(lines_of("orphan"), 1u);  // committed here from its Attempt
  EXPECT_EQ(coordinator->recovery_counts(report).done_elsewhere, 1u);
}

TEST_F(RunCoordinatorTest, AHolderWakingAfterItsAttemptWasRecoveredElsewhereIsFenced) {
  // The holder's lease ran out while it slept; its Attempt ended meanwhile.
  const std::string run_id = "drovar-job-t";
  LeaseGrant grant{run_id, 1, CancelToken{}};
  TaskResult theirs = result_for("t", grant, true, "att");
  RunResult ended;
  ended.run_id = run_id;
  ended.attempt_id = "att";
  ended.lease_epoch = 1;
  ended.state = RunState::kCompleted;
  ended.output = ProcessOutput{};
  ended.output->stdout_text = theirs.to_json().dump() + "\n";
  run(store_.client->acquire_lease(run_id, "t", "holder", 1));
  run(store_.client->publish_attempt_active(run_id, "att", 1, 600000));
  run(store_.client->publish_attempt_terminal(run_id, "att", 1, ended.to_json()));
  auto taker = open_coordinator();
  run(taker->reconcile());
  ASSERT_EQ(lines_of("t"), 1u);
  // The very same result, committed by its holder once it wakes, is refused:
  // its line stays in the taker's sink alone.
  auto holder = open_coordinator({}, "holder");
  EXPECT_TRUE(failure_of(holder->commit(theirs)).starts_with("RunCommit conflicts with attempt att"));
  EXPECT_EQ(lines_of("t", kReadyStream, "holder"), 0u);
  EXPECT_EQ(journal_record("t", "holder").status, JournalStatus::kFenced);
}

TEST_F(RunCoordinatorTest, RerunSupersedesAFailedCommitButNeverACompletedOne) {
  {
    auto first = open_coordinator();
    LeaseGrant failed = std::get<LeaseGrant>(run(first->acquire_lease("flaky")));
    LeaseGrant fine = std::get<LeaseGrant>(run(first->acquire_lease("fine")));
    run(first->commit(result_for("flaky", failed, false)));
    run(first->commit(result_for("fine", fine, true)));
  }
  CoordinatorSettings rerun;
  rerun.rerun_ids = {"flaky", "fine"};
  rerun.private_root = true;  // the commits found are this sink's own
  {
    auto second = open_coordinator(rerun);
    ReconcileReport report = run(second->reconcile());
    EXPECT_FALSE(report.finished.contains("flaky"));
    EXPECT_TRUE(report.finished.contains("fine"));
    TaskIdSet done = {"fine"};
    apply_reconcile(report, done);
    EXPECT_FALSE(done.contains("flaky"));

    LeaseGrant again = std::get<LeaseGrant>(run(second->acquire_lease("flaky")));
    EXPECT_EQ(again.epoch, 2u);
    run(second->commit(result_for("flaky", again, true)));
    EXPECT_EQ(lines_of("flaky"), 1u);
    EXPECT_EQ(failure_of(second->acquire_lease("fine")),
              "Run drovar-job-fine is already committed");
  }
  // Once it succeeded, a further rerun finds it settled.
  auto third = open_coordinator(rerun);
  ReconcileReport report = run(third->reconcile());
  EXPECT_TRUE(report.finished.contains("flaky"));
  EXPECT_EQ(failure_of(third->acquire_lease("flaky")), "Run drovar-job-flaky is already committed");
}

TEST_F(RunCoordinatorTest, UnsupportedJournalSchemaStopsReconciliation) {
  DurableResultRecord r;
  r.schema_version = 2;
  r.task_id = "t";
  r.run_id = "drovar-job-t";
  r.attempt_id = "a";
  r.lease_epoch = 1;
  r.result.task_id = "t";
  write_journal_record(create_journal_dir(sink_dir()), r);
  auto coordinator = open_coordinator();
  EXPECT_EQ(failure_of(coordinator->reconcile()),
            "reconcile Drovar Runs: unsupported Drovar result journal schema 2 for task t");
}

}  // namespace
}  // namespace drovar
