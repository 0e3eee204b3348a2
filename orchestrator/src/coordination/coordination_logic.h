// The decisions of Run coordination, without I/O: naming owners and Runs,
// judging the store's answers, the lease keeper's next step, how a Run left
// behind by an earlier process is recovered, and what start-up reconciliation
// does with each journal record and store record. The coroutines in
// run_coordinator.cc only carry these decisions out.
#pragma once

#include <chrono>
#include <map>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "control/control_records.h"
#include "plan/task.h"
#include "sink/ledger.h"
#include "sink/result_journal.h"

namespace drovar {

// "drovar-" + escaped job id + "-": every run id of the job starts with it.
std::string run_id_prefix(std::string_view job_id);

// "drovar:{pid}:{unix_nanos}:{sequence}", unique per coordinator.
std::string coordinator_owner(std::int64_t pid, std::uint64_t unix_nanos, std::uint64_t sequence);

// TTL / 3, at least 1 ms and at most 10 s: three chances to renew before the
// lease runs out, without hammering the store for long leases.
std::chrono::milliseconds lease_renewal_interval(std::uint64_t ttl_ms);

// What a dispatch does with the answer to its acquire or takeover.
enum class LeaseVerdict {
  kGranted,        // the lease is ours: run the task under it
  kHeldElsewhere,  // shared root: another driver's live lease; set the task aside
  kDoneElsewhere,  // shared root: another driver committed the Run; settled, not in this sink
  kRefused,        // the dispatch fails with `error`
};
// On a private root every lease in the store is this sink's own, so a lease
// held by someone else or a Run already committed means the root is not what
// this driver thinks: refused ("Run r lease epoch 3 is held by o until 123",
// "Run r is already committed"). On a shared root both are what other drivers
// leave behind. A live lease in our own name is refused everywhere: this
// driver never dispatches one Run twice.
struct LeaseJudgement {
  LeaseVerdict verdict = LeaseVerdict::kRefused;
  std::optional<RunLeaseRecord> lease;  // granted: ours; held elsewhere: the holder's
  std::string error;                    // refused only
};
LeaseJudgement judge_lease_outcome(const std::string& run_id, const LeaseAcquireOutcome& outcome,
                                   const std::string& owner, bool private_root);

// The first missing piece of Run identity a result needs for a durable
// commit ("terminal TaskResult has no run_id" / "... attempt_id" / "... lease
// epoch"), or nothing when it has all three.
std::optional<std::string> missing_run_identity(const TaskResult& result);

// completed when the result succeeded, cancelled when cancelled, else failed.
RunState commit_state_of(const TaskResult& result);

// "Run result attempt {a} no longer owns lease epoch {e}": bind_attempt said no.
std::string unbound_attempt_message(const std::string& attempt_id, std::uint64_t epoch);

// commit_run's answer: committed (a fresh or an equal earlier commit), or
// fenced with the message the commit fails with.
struct CommitJudgement {
  bool committed = false;
  std::string fence_message;  // empty when committed
};
CommitJudgement judge_commit_outcome(const CommitRunOutcome& outcome);

// One renewal, as the lease keeper saw it.
enum class RenewalEvent {
  kRenewed,         // the store extended the lease
  kRefused,         // the store answered false: another epoch or owner holds it
  kFailed,          // the request failed (store unreachable, protocol error)
  kDeadlinePassed,  // no answer before last renewal + TTL
};

struct KeeperStep {
  bool keep_renewing = true;
  bool cancel_run = false;        // the lease is gone: stop the Run that relied on it
  const char* warning = nullptr;  // the message to log, if any
  // Given up because the store did not answer for a whole TTL, not because
  // it refused: the Run's cancellation says nothing about the task, and the
  // run cannot go on without its store.
  bool store_lost = false;
};

// What the keeper does after `event`, `since_last_renewal_ms` after its last
// successful renewal. A failed request is tolerated while the lease may still
// be valid; once a whole TTL has passed without renewal, the store may have
// given the Run to someone else, so the Run is cancelled.
KeeperStep next_keeper_step(RenewalEvent event, std::uint64_t since_last_renewal_ms,
                            std::uint64_t ttl_ms);

// Whose leases a start-up may find in the control root.
struct RecoveryScope {
  // The root is the sink's own (no control URI), and the sink lock is held:
  // every lease in it was left by an earlier drovar of this sink, which is
  // gone. Otherwise other drivers may share the root and hold live leases.
  bool private_root = false;
  // Private root only: whether the store of the earlier drovar may still be
  // running. Its Runs' Attempts can report to that store alone (it dies with
  // its drovar), so once it is gone no Attempt of theirs heartbeats again.
  bool earlier_store_alive = false;
};

// How a Run that has a lease but no commit is recovered at start-up, and
// again at every look while it is waited for.
enum class RecoveryClass {
  kWaitForHolder,   // another driver holds a live lease and may yet start an Attempt
  kWaitForAttempt,  // its Attempt still heartbeats: wait for its end (bind it to the lease)
  kTakeOver,        // its holder is gone and left no live Attempt: run it again now
  kFinished,        // the Attempt ended: commit its result on the holder's behalf
};
// Private root: a terminal Attempt of the lease's epoch is Finished; an
// active one is waited for while it has not expired and the earlier store
// may still take its heartbeats; everything else (no Attempt, an Attempt of
// another epoch, an expired one, a store that is gone) is taken over at once,
// however long the lease itself would still run.
// Shared root: no Attempt of the lease's epoch and a live lease is waited
// for; an expired lease taken over; an active Attempt waited for until it
// expires; a terminal one Finished once the lease has expired (until then
// its holder, alive, commits it into its own sink).
RecoveryClass classify_recovery(const RunLeaseRecord& lease,
                                const std::optional<AttemptRecord>& attempt, std::uint64_t now_ms,
                                const RecoveryScope& scope);

// The instant a waited-for Run stops being waited for unless it heartbeats:
// its Attempt's expiry when it has a running one of the lease's epoch, else
// the lease's.
std::uint64_t wait_expiry(const RunLeaseRecord& lease, const std::optional<AttemptRecord>& attempt);

// "[reconcile] waiting for 2 Runs of an earlier drovar (their leases expire
// within 28 s)"; "... of other drivers ..." on a shared root. Seconds are
// rounded up from the latest expiry among them.
std::string waiting_line(std::size_t runs, std::uint64_t latest_expiry_ms, std::uint64_t now_ms,
                         bool private_root);

// What start-up reconciliation does with one journal record.
enum class JournalAction {
  kIgnore,        // another job's record
  kCommitStaged,  // finish steps 3 and 4 of its commit, then treat it as committed
  kCommitted,     // committed: see plan_committed_record
  kFenced,        // refused by the store: a candidate for running again
};
// Throws nothing: a schema other than the one written here is the caller's
// error to raise (require_supported_schema) before asking.
JournalAction journal_action(const DurableResultRecord& record, std::string_view run_id_prefix);

// What to do with a record the store has committed.
struct CommittedPlan {
  // Append it to its stream. The journal's `sink_persisted` is not enough: the
  // streams are not fsynced, so a power loss can drop a line whose append had
  // returned; the stream's own ids decide.
  bool append = false;
  // Skip its task in this run. A failed or cancelled result whose task this
  // run reruns is not finished.
  bool finished = true;
};
CommittedPlan plan_committed_record(const DurableResultRecord& record, const Ledger& streams,
                                    const TaskIdSet& rerun_ids);
// The same, told whether the record's stream holds a line of its task.
CommittedPlan plan_committed_record(const DurableResultRecord& record, bool in_stream,
                                    const TaskIdSet& rerun_ids);

// Whether a committed result settles its task for this run: a success always
// does; a failure or cancellation does unless this run reruns the task.
bool result_settles_task(bool succeeded, const std::string& task_id, const TaskIdSet& rerun_ids);

// Whether the store's commit settles `task_id` for this run: a completed
// commit always does; a failed or cancelled one does unless the task is being
// rerun, in which case the Run is taken over and its commit superseded.
bool commit_settles_task(const CommittedRun& commit, const std::string& task_id,
                         const TaskIdSet& rerun_ids);

// A Run whose lease or Attempt reconciliation waits for.
struct WaitingRun {
  std::string task_id;
  RunLeaseRecord lease;
  std::optional<AttemptRecord> attempt;
};

// What reconciliation found and decided.
struct ReconcileReport {
  std::uint64_t commits = 0;  // commits completed on behalf of earlier processes
  std::uint64_t sink = 0;     // stream lines put back
  std::uint64_t fenced = 0;   // results the store refused
  std::uint64_t active = 0;   // Runs found running elsewhere
  TaskIdSet finished;         // already committed: skip
  TaskIdSet retry;            // to run again (taking the Run over)
  TaskIdSet active_ids;       // running elsewhere (waited for, or left running): skip
  // Runs still to be waited for, by run id (their task ids are in active_ids).
  std::map<std::string, WaitingRun> waiting;
  std::uint64_t waited_for = 0;      // Runs that were waited for
  std::uint64_t done_elsewhere = 0;  // of those, committed by another driver
};

// "[reconcile] commits=… sink=… fenced=… active=… retry=…", or nothing when
// only active Runs (or nothing at all) were found.
std::optional<std::string> reconcile_line(const ReconcileReport& report);

// Settles the retry set once both passes are done: a task that the store
// shows committed or still running elsewhere is never run again here, even
// when a journal record of this sink was fenced (someone else took the Run
// over and holds or finished it; taking it back would fence them).
void settle_retry(ReconcileReport& report);

// What a wait for a Run ended in, at one look at the store.
enum class WaitOutcome {
  kStillWaiting,   // its holder or Attempt may still finish it
  kDoneElsewhere,  // another driver committed it: settled, not in this sink
  kFinished,       // its Attempt ended: commit the result here
  kTakeOver,       // nothing more will come: run it again here
};
// `run` is the Run as the store holds it now (nothing: the record is gone,
// which only a store reset does; take it over). A commit settles the task
// as at start-up (commit_settles_task); a task being rerun whose failed
// commit is in the way is taken over.
WaitOutcome judge_wait(const std::optional<RunControlRecord>& run,
                       const std::optional<AttemptRecord>& attempt, const std::string& task_id,
                       const TaskIdSet& rerun_ids, std::uint64_t now_ms,
                       const RecoveryScope& scope);

// Tasks this run took over from earlier drivers, waited for, and left to
// others who committed them: the recovery counts of the checkpoint line and
// the run summary.
struct RecoveryCounts {
  std::uint64_t taken_over = 0;
  std::uint64_t waited_for = 0;
  std::uint64_t done_elsewhere = 0;
};

// The driver's done set after reconciliation: plus finished and active, minus
// retry.
void apply_reconcile(const ReconcileReport& report, TaskIdSet& done);

}  // namespace drovar
