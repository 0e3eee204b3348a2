#include "coordination/run_coordinator.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <iostream>
#include <utility>

#include "base/async_error.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "coordination/lease_keeper.h"
#include "sink/result_digest.h"
#include "executor/run_mapping.h"
#include "run/run_result.h"

namespace drovar {
namespace {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

const log::Target kLog("tressel_drovar::coordination");

// Numbers coordinators of one process apart, should two start in the same
// nanosecond.
std::atomic<std::uint64_t> g_owner_sequence{0};

std::string new_owner() {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  return coordinator_owner(::getpid(), static_cast<std::uint64_t>(nanos < 0 ? 0 : nanos),
                           g_owner_sequence.fetch_add(1));
}

// The result of a Run whose Attempt ended while its owner was gone.
TaskResult recovered_result(const AttemptRecord& attempt, const RunLeaseRecord& lease) {
  if (!attempt.terminal_result) throw Error("terminal Attempt record has no result");
  RunResult run = with_context("decode terminal Wardel RunResult from Attempt registry",
                               [&] { return RunResult::from_json(*attempt.terminal_result); });
  if (!lease.task_id) throw Error("terminal Run lease has no task_id");
  return map_run_result(run, *lease.task_id, "recovered", unix_seconds_now());
}

// The digest a recovered result is committed under: its own, bound to the
// committer. The Attempt's holder may still be alive (paused, cut off) and
// commit the very same result later; were the digests equal, the store would
// answer it "already committed" and its line would land in a second sink.
// Bound to this owner, that commit conflicts and is fenced, as is a second
// driver recovering the same Attempt. A retry of this commit reuses the
// journaled digest, so a restart of this sink still finds it its own.
std::string recovered_digest(const TaskResult& result, const std::string& owner) {
  return "sha256:" + sha256_hex(to_sorted_compact(result.to_json()) + "\nrecovered by " + owner);
}

}  // namespace

RunCoordinator::RunCoordinator(std::shared_ptr<RunControl> control, std::shared_ptr<JsonlSink> sink,
                               BlockingPool& pool, CoordinatorSettings settings)
    : control_(std::move(control)),
      sink_(std::move(sink)),
      pool_(pool),
      settings_(std::move(settings)),
      journal_(journal_dir_of(settings_.sink_dir), pool),
      prefix_(run_id_prefix(settings_.job_id)),
      owner_(new_owner()) {}

asio::awaitable<std::shared_ptr<RunCoordinator>> RunCoordinator::open(
    std::shared_ptr<RunControl> control, std::shared_ptr<JsonlSink> sink, BlockingPool& pool,
    CoordinatorSettings settings) {
  co_return co_await with_context_async(
      "open Drovar Run coordinator",
      [](std::shared_ptr<RunControl> control, std::shared_ptr<JsonlSink> sink, BlockingPool& pool,
         CoordinatorSettings settings) -> asio::awaitable<std::shared_ptr<RunCoordinator>> {
        if (!control) throw Error("durable coordinator requires Annalet control");
        if (!sink) throw Error("durable coordinator requires a result sink");
        std::filesystem::path dir = settings.sink_dir;
        co_await pool.run([dir] { create_journal_dir(dir); });
        co_return std::shared_ptr<RunCoordinator>(
            new RunCoordinator(std::move(control), std::move(sink), pool, std::move(settings)));
      }(std::move(control), std::move(sink), pool, std::move(settings)));
}

RunCoordinator::~RunCoordinator() {
  std::lock_guard lock(keepers_mutex_);
  for (auto& [run_id, keeper] : keepers_) keeper.handle.cancel();
}

std::string RunCoordinator::run_id_for(const std::string& task_id) const {
  return task_run_id(settings_.job_id, task_id);
}

std::size_t RunCoordinator::live_keepers() const {
  std::lock_guard lock(keepers_mutex_);
  return keepers_.size();
}

void RunCoordinator::reached(CommitStep step) const {
  if (settings_.after_commit_step) settings_.after_commit_step(step);
}

// ---- leases ----

asio::awaitable<LeaseAcquisition> RunCoordinator::acquire_lease(std::string task_id) {
  if (auto lost = store_lost()) throw *lost;
  std::string run_id = run_id_for(task_id);
  bool orphaned = false;
  {
    std::lock_guard lock(orphaned_mutex_);
    if (auto held = held_at_start_.extract(run_id)) {
      co_return HeldElsewhere{std::move(held.mapped())};
    }
    orphaned = orphaned_.erase(run_id) > 0;
  }
  bool takeover = orphaned || settings_.rerun_ids.contains(task_id);
  // A request sent again after its answer was lost is granted the next
  // epoch: the store gives an owner's own live lease to it again, and the
  // epoch whose grant never arrived is never used.
  LeaseAcquireOutcome outcome = co_await ask_store<LeaseAcquireOutcome>([&] {
    return takeover ? control_->takeover_lease(run_id, task_id, owner_, settings_.lease_ttl_ms)
                    : control_->acquire_lease(run_id, task_id, owner_, settings_.lease_ttl_ms);
  });
  LeaseJudgement judged = judge_lease_outcome(run_id, outcome, owner_, settings_.private_root);
  switch (judged.verdict) {
    case LeaseVerdict::kGranted: break;
    case LeaseVerdict::kHeldElsewhere:
      // A takeover lost to another driver leaves the Run orphaned for the next try.
      if (orphaned) orphan(run_id);
      co_return HeldElsewhere{std::move(*judged.lease)};
    case LeaseVerdict::kDoneElsewhere: done_elsewhere_.fetch_add(1); co_return DoneElsewhere{};
    case LeaseVerdict::kRefused: throw Error(judged.error);
  }
  if (orphaned) taken_over_.fetch_add(1);
  CancelToken handle = settings_.job_token.child();
  start_keeper(co_await asio::this_coro::executor, run_id, judged.lease->epoch, handle);
  co_return LeaseGrant{run_id, judged.lease->epoch, handle};
}

void RunCoordinator::start_keeper(const asio::any_io_executor& executor, const std::string& run_id,
                                  std::uint64_t epoch, CancelToken handle) {
  auto life = std::make_shared<LeaseLife>();
  {
    std::lock_guard lock(keepers_mutex_);
    auto [it, fresh] = keepers_.try_emplace(run_id, Keeper{handle, life});
    // A second lease for the same Run (a duplicate dispatch) replaces the
    // first: the older epoch is fenced by the store anyway.
    if (!fresh) {
      it->second.handle.cancel();
      it->second = Keeper{handle, life};
    }
  }
  std::weak_ptr<RunCoordinator> weak = weak_from_this();
  asio::co_spawn(asio::make_strand(executor),
                 keep_lease(control_, {run_id, epoch, owner_, settings_.lease_ttl_ms}, handle,
                            life,
                            [weak](const Error& lost) {
                              if (auto self = weak.lock()) self->note_store_lost(lost);
                            }),
                 log::log_escaped(kLog, "Run lease keeper failed"));
}

std::shared_ptr<LeaseLife> RunCoordinator::life_of(const std::string& run_id) const {
  std::lock_guard lock(keepers_mutex_);
  auto it = keepers_.find(run_id);
  return it == keepers_.end() ? nullptr : it->second.life;
}

StoreDeadline RunCoordinator::deadline_for(std::shared_ptr<LeaseLife> life) {
  StoreDeadline deadline;
  deadline.ttl_ms = settings_.lease_ttl_ms;
  if (life) deadline.last_renewal = [life] { return life->last_renewal(); };
  std::weak_ptr<RunCoordinator> weak = weak_from_this();
  deadline.on_unreachable = [weak](const Error& lost) {
    if (auto self = weak.lock()) self->note_store_lost(lost);
  };
  return deadline;
}

void RunCoordinator::note_store_lost(const Error& error) {
  std::lock_guard lock(store_lost_mutex_);
  if (!store_lost_) store_lost_ = error;
}

std::optional<Error> RunCoordinator::store_lost() const {
  std::lock_guard lock(store_lost_mutex_);
  return store_lost_;
}

void RunCoordinator::release(const std::string& run_id) {
  std::optional<CancelToken> handle;
  {
    std::lock_guard lock(keepers_mutex_);
    auto it = keepers_.find(run_id);
    if (it == keepers_.end()) return;
    handle = it->second.handle;
    keepers_.erase(it);
  }
  handle->cancel();
}

// ---- the durable commit ----

asio::awaitable<void> RunCoordinator::commit(const TaskResult& result) {
  if (auto missing = missing_run_identity(result)) throw Error(*missing);
  if (result.cancelled) {
    // Its keeper stopped the Run because the store stayed away: the task did
    // not end, and a cancelled commit would settle it for good. Left
    // unstaged, its lease runs out and the next start runs it again.
    if (auto life = life_of(*result.run_id)) {
      if (auto lost = life->store_lost()) throw *lost;
    }
  }
  DurableResultRecord record;
  record.task_id = result.task_id;
  record.run_id = *result.run_id;
  record.attempt_id = *result.attempt_id;
  record.lease_epoch = result.lease_epoch;
  record.result_digest = result_digest(result);
  record.result = result;
  co_await journal_.write(record);
  reached(CommitStep::kStaged);
  std::string fenced = co_await bind_and_commit(record);
  if (!fenced.empty()) throw Error(fenced);
  co_await append_and_persist(record);
}

asio::awaitable<std::string> RunCoordinator::bind_and_commit(DurableResultRecord& record) {
  auto fence = [&](std::string message) -> asio::awaitable<std::string> {
    record.status = JournalStatus::kFenced;
    co_await journal_.write(record);
    co_return message;
  };
  // The Run's own lease bounds how long the store may stay away; a record
  // settled at start-up holds none.
  std::shared_ptr<LeaseLife> life = life_of(record.run_id);
  bool bound = co_await ask_store<bool>(
      [&] { return control_->bind_attempt(record.run_id, record.lease_epoch, record.attempt_id); },
      life);
  if (!bound) {
    co_return co_await fence(unbound_attempt_message(record.attempt_id, record.lease_epoch));
  }
  reached(CommitStep::kBound);
  RunCommit commit{record.run_id,
                   record.task_id,
                   record.attempt_id,
                   record.lease_epoch,
                   commit_state_of(record.result),
                   std::nullopt,
                   record.result_digest};
  // Sent again after a lost answer, a commit the store already holds comes
  // back as AlreadyCommitted, which counts as committed.
  CommitJudgement judged = judge_commit_outcome(
      co_await ask_store<CommitRunOutcome>([&] { return control_->commit_run(commit); }, life));
  if (!judged.committed) co_return co_await fence(std::move(judged.fence_message));
  reached(CommitStep::kStoreCommitted);
  record.status = JournalStatus::kCommitted;
  co_return std::string();
}

asio::awaitable<void> RunCoordinator::append_and_persist(DurableResultRecord& record) {
  co_await append_result(*sink_, record.result);
  reached(CommitStep::kAppended);
  record.sink_persisted = true;
  co_await journal_.write(record, JournalWrite::kRevertible);
  reached(CommitStep::kPersisted);
  settled_.push_back(folded_from(record));
  co_await fold_settled(false);
}

// ---- start-up reconciliation ----

asio::awaitable<ReconcileReport> RunCoordinator::reconcile() {
  co_return co_await with_context_async(
      "reconcile Drovar Runs",
      [](std::shared_ptr<RunCoordinator> self) -> asio::awaitable<ReconcileReport> {
        ReconcileReport report;
        co_await self->reconcile_journal(report);
        co_await self->reconcile_store(report);
        settle_retry(report);
        for (const auto& task_id : report.retry) self->orphan(self->run_id_for(task_id));
        if (auto line = reconcile_line(report)) std::cerr << *line << "\n" << std::flush;
        co_return report;
      }(shared_from_this()));
}

asio::awaitable<void> RunCoordinator::reconcile_journal(ReconcileReport& report) {
  // Folded records first: settled, their lines synced before they were
  // folded. Read as a stream, a line at a time.
  co_await pool_.run([this, &report] {
    for_each_folded(journal_.dir(), [&](const FoldedRecord& folded) {
      if (!std::string_view(folded.run_id).starts_with(prefix_)) return;
      if (!sink_->holds(folded.ready, folded.task_id)) {
        // Only a stream changed by hand loses a synced line. The store
        // holds the commit, so the task is not run again; say so.
        kLog.warn("settled result has no line in its stream",
                  {{"task_id", folded.task_id},
                   {"stream", folded.ready ? kReadyStream : kFailureStream}});
      }
      if (result_settles_task(folded.ready, folded.task_id, settings_.rerun_ids)) {
        report.finished.insert(folded.task_id);
      }
    });
  });
  // Then the record files, a batch at a time: a sink written before segments
  // existed has one per task, and is folded as it is read.
  constexpr std::size_t kScanBatch = 256;
  JournalScan scan(journal_.dir());
  for (;;) {
    std::vector<DurableResultRecord> batch =
        co_await pool_.run([&scan] { return scan.next(kScanBatch); });
    if (batch.empty()) break;
    for (DurableResultRecord& record : batch) co_await reconcile_record(record, report);
    co_await fold_settled(false);
  }
  co_await fold_settled(true);
}

asio::awaitable<void> RunCoordinator::reconcile_record(DurableResultRecord& record,
                                                       ReconcileReport& report) {
  JournalAction action = journal_action(record, prefix_);
  if (action == JournalAction::kIgnore) co_return;
  require_supported_schema(record);
  if (action == JournalAction::kCommitStaged) {
    // Only the store's own refusal fences, and bind_and_commit has journaled
    // it. A request that failed on the way (a store that died, a reply
    // lost) tells nothing: the store may well have committed, and a record
    // journaled fenced then would never reach the streams while the store
    // counts its task finished. Such an error leaves the record staged and
    // stops the run; the next start asks again, and a commit the store
    // already holds (same attempt, same digest) comes back as committed.
    std::string fenced = co_await bind_and_commit(record);
    if (!fenced.empty()) {
      kLog.warn("fencing staged result during reconciliation",
                {{"task_id", record.task_id}, {"error", fenced}});
      action = JournalAction::kFenced;
    } else {
      report.commits += 1;
      action = JournalAction::kCommitted;
    }
  }
  if (action == JournalAction::kFenced) {
    // A candidate only: settle_retry drops it when the store shows that
    // someone else committed or still holds the Run.
    report.fenced += 1;
    report.retry.insert(record.task_id);
    co_return;
  }
  // The stream's own ids, not the journal's word, tell whether a committed
  // line is really there: the streams are not fsynced.
  bool in_stream = sink_->holds(record.result.succeeded(), record.task_id);
  CommittedPlan plan = plan_committed_record(record, in_stream, settings_.rerun_ids);
  if (plan.append) {
    co_await append_result(*sink_, record.result);
    if (!record.sink_persisted) {
      record.sink_persisted = true;
      co_await journal_.write(record, JournalWrite::kRevertible);
    }
    report.sink += 1;
  }
  if (plan.finished) report.finished.insert(record.task_id);
  settled_.push_back(folded_from(record));
}

asio::awaitable<void> RunCoordinator::fold_journal() {
  co_await fold_settled(true);
  try {
    co_await pool_.run([this] { remove_journal_dir_if_empty(journal_.dir()); });
  } catch (...) {
    kLog.warn("removing the emptied result journal directory failed",
              {{"error", current_error().render()}});
  }
}

asio::awaitable<void> RunCoordinator::fold_settled(bool all) {
  if (all) {
    // The last fold waits for the one still in flight, so that a finished
    // run leaves every record folded (or, after a failed fold, as a file).
    if (fold_in_flight_) co_await fold_in_flight_->wait();
    fold_in_flight_.reset();
    if (!settled_.empty()) co_await fold_now(std::exchange(settled_, {}));
    co_return;
  }
  if (settled_.size() < settings_.fold_batch) co_return;
  // Removing a batch of record files takes seconds on some disks, so a full
  // batch is folded beside the commits, never in their way. One fold at a
  // time: the next batch gathers until this one is done.
  if (fold_in_flight_ && !fold_in_flight_->is_cancelled()) co_return;
  CancelToken done;
  fold_in_flight_ = done;
  asio::co_spawn(co_await asio::this_coro::executor,
           fold_in_background(shared_from_this(), std::exchange(settled_, {}), done),
           log::log_escaped(kLog, "folding settled journal records failed"));
}

asio::awaitable<void> RunCoordinator::fold_in_background(std::shared_ptr<RunCoordinator> self,
                                                         std::vector<FoldedRecord> batch,
                                                         CancelToken done) {
  co_await self->fold_now(std::move(batch));
  done.cancel();
}

asio::awaitable<void> RunCoordinator::fold_now(std::vector<FoldedRecord> batch) {
  try {
    co_await pool_.run([this, &batch] {
      // The lines first: a folded record cannot put back a line a power
      // loss took.
      sync_streams(settings_.sink_dir);
      fold_records(journal_.dir(), batch);
    });
  } catch (...) {
    kLog.warn("folding settled journal records failed; they stay as files",
              {{"records", static_cast<std::uint64_t>(batch.size())},
               {"error", current_error().render()}});
  }
}

asio::awaitable<void> RunCoordinator::reconcile_store(ReconcileReport& report) {
  RecoveryScope scope = co_await recovery_scope();
  // A page at a time, from the first run id of this job to its last: a
  // store of a million Runs is never held in memory (nor in one frame) whole.
  std::string after = prefix_;
  for (;;) {
    std::vector<RunControlRecord> runs = co_await ask_store<std::vector<RunControlRecord>>(
        [&] { return control_->list_runs_page(after, settings_.runs_page); });
    if (runs.empty() || !std::string_view(runs.front().run_id).starts_with(prefix_)) break;
    after = runs.back().run_id;
    for (const RunControlRecord& run : runs) {
      if (!std::string_view(run.run_id).starts_with(prefix_)) break;
      if (run.commit) {
        const auto& task_id = run.commit->commit.task_id;
        if (task_id && commit_settles_task(*run.commit, *task_id, settings_.rerun_ids)) {
          report.finished.insert(*task_id);
        }
        continue;
      }
      if (!run.lease || !run.lease->task_id) continue;
      const RunLeaseRecord& lease = *run.lease;
      const std::string& task_id = *lease.task_id;
      if (report.finished.contains(task_id)) continue;
      std::optional<AttemptRecord> attempt = co_await ask_store<std::optional<AttemptRecord>>(
          [&] { return control_->get_attempt(run.run_id); });
      switch (classify_recovery(lease, attempt, unix_millis_now(), scope)) {
        case RecoveryClass::kTakeOver: report.retry.insert(task_id); break;
        case RecoveryClass::kWaitForAttempt:
          co_await ask_store<bool>(
              [&] { return control_->bind_attempt(run.run_id, lease.epoch, attempt->attempt_id); });
          [[fallthrough]];
        case RecoveryClass::kWaitForHolder:
          report.active += 1;
          report.active_ids.insert(task_id);
          report.waiting[run.run_id] = WaitingRun{task_id, lease, attempt};
          break;
        case RecoveryClass::kFinished:
          co_await commit_recovered(run.run_id, lease, *attempt, report);
          break;
      }
    }
  }
}

asio::awaitable<RecoveryScope> RunCoordinator::recovery_scope() {
  RecoveryScope scope;
  scope.private_root = settings_.private_root;
  if (scope.private_root && settings_.earlier_store_alive) {
    scope.earlier_store_alive = co_await pool_.run(settings_.earlier_store_alive);
  }
  co_return scope;
}

asio::awaitable<void> RunCoordinator::commit_recovered(const std::string& run_id,
                                                       const RunLeaseRecord& lease,
                                                       const AttemptRecord& attempt,
                                                       ReconcileReport& report) {
  const std::string& task_id = *lease.task_id;
  DurableResultRecord record;
  record.result = recovered_result(attempt, lease);
  if (auto missing = missing_run_identity(record.result)) throw Error(*missing);
  record.task_id = task_id;
  record.run_id = run_id;
  record.attempt_id = *record.result.attempt_id;
  record.lease_epoch = record.result.lease_epoch;
  record.result_digest = recovered_digest(record.result, owner_);
  co_await journal_.write(record);
  std::string fenced = co_await bind_and_commit(record);
  if (!fenced.empty()) {
    kLog.warn("fencing recovered result during reconciliation",
              {{"task_id", task_id}, {"error", fenced}});
    report.fenced += 1;
    report.retry.insert(task_id);
    co_return;
  }
  co_await append_and_persist(record);
  report.commits += 1;
  report.sink += 1;
  report.finished.insert(task_id);
}

void RunCoordinator::orphan(const std::string& run_id) {
  std::lock_guard lock(orphaned_mutex_);
  orphaned_.insert(run_id);
}

// ---- waiting for Runs of earlier drivers ----

asio::awaitable<void> RunCoordinator::wait_for_earlier_runs(ReconcileReport& report) {
  if (report.waiting.empty()) co_return;
  report.waited_for += report.waiting.size();
  // On a strand of its own: each pause races its timer against the job token.
  auto self = shared_from_this();
  co_await with_context_async(
      "reconcile Drovar Runs",
      asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor),
                     self->wait_loop(report), asio::use_awaitable));
  // The totals again, now with what the waits settled.
  if (auto line = reconcile_line(report)) std::cerr << *line << "\n" << std::flush;
}

void RunCoordinator::set_aside_earlier_runs(ReconcileReport& report) {
  std::lock_guard lock(orphaned_mutex_);
  for (auto& [run_id, waiting] : report.waiting) {
    report.active_ids.erase(waiting.task_id);
    held_at_start_[run_id] = std::move(waiting.lease);
  }
  report.waiting.clear();
}

asio::awaitable<void> RunCoordinator::wait_loop(ReconcileReport& report) {
  auto self = shared_from_this();  // alive while the loop runs
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::size_t announced = 0;
  for (;;) {
    RecoveryScope scope = co_await recovery_scope();
    std::uint64_t latest_expiry = 0;
    for (auto it = report.waiting.begin(); it != report.waiting.end();) {
      const std::string& run_id = it->first;
      WaitingRun& waiting = it->second;
      std::optional<RunControlRecord> run = co_await ask_store<std::optional<RunControlRecord>>(
          [&] { return control_->get_run(run_id); });
      std::optional<AttemptRecord> attempt = co_await ask_store<std::optional<AttemptRecord>>(
          [&] { return control_->get_attempt(run_id); });
      WaitOutcome outcome = judge_wait(run, attempt, waiting.task_id, settings_.rerun_ids,
                                       unix_millis_now(), scope);
      switch (outcome) {
        case WaitOutcome::kStillWaiting:
          waiting.lease = *run->lease;
          waiting.attempt = attempt;
          latest_expiry = std::max(latest_expiry, wait_expiry(waiting.lease, attempt));
          ++it;
          continue;
        case WaitOutcome::kDoneElsewhere:
          report.done_elsewhere += 1;
          report.finished.insert(waiting.task_id);
          break;
        case WaitOutcome::kFinished:
          co_await commit_recovered(run_id, *run->lease, *attempt, report);
          break;
        case WaitOutcome::kTakeOver:
          report.retry.insert(waiting.task_id);
          break;
      }
      report.active_ids.erase(waiting.task_id);
      if (report.retry.contains(waiting.task_id)) orphan(run_id);
      it = report.waiting.erase(it);
    }
    if (report.waiting.empty()) co_return;
    if (report.waiting.size() != announced) {
      announced = report.waiting.size();
      std::cerr << waiting_line(announced, latest_expiry, unix_millis_now(),
                                settings_.private_root)
                << "\n"
                << std::flush;
    }
    pause.expires_after(settings_.wait_poll);
    co_await (pause.async_wait(asio::as_tuple(asio::use_awaitable)) ||
              settings_.job_token.wait());
    if (settings_.job_token.is_cancelled()) {
      kLog.warn("stopped waiting for Runs of earlier drivers: the job was cancelled",
                {{"runs", report.waiting.size()}});
      co_return;
    }
  }
}

asio::awaitable<TaskIdSet> RunCoordinator::wait_for_set_aside(
    std::map<std::string, WaitingRun> runs) {
  ReconcileReport report;
  report.waiting = std::move(runs);
  for (const auto& [run_id, waiting] : report.waiting) report.active_ids.insert(waiting.task_id);
  co_await wait_for_earlier_runs(report);
  set_aside_waited_.fetch_add(report.waited_for);
  done_elsewhere_.fetch_add(report.done_elsewhere);
  co_return report.retry;
}

RecoveryCounts RunCoordinator::recovery_counts(const ReconcileReport& report) const {
  return RecoveryCounts{taken_over_.load(), report.waited_for + set_aside_waited_.load(),
                        report.done_elsewhere + done_elsewhere_.load()};
}

}  // namespace drovar
