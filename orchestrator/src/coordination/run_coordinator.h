// The Run coordinator: with a sink, every task runs as a Run guarded by a
// lease in the run-control store, and every terminal result is made durable
// through the result journal before it is committed to the store and appended
// to the result streams.
//
//   auto coordinator = co_await RunCoordinator::open(control, sink, pool, settings);
//   ReconcileReport report = co_await coordinator->reconcile();   // once, before dispatch
//   apply_reconcile(report, done);
//   LeaseAcquisition got = co_await coordinator->acquire_lease(task.id);  // per dispatch
//   ... a LeaseGrant: run the task under its run_token, stamped with its epoch;
//   ... HeldElsewhere: set the task aside, and once the plan is done
//   TaskIdSet again = co_await coordinator->wait_for_set_aside(runs);
//   co_await coordinator->commit(result);   // in the sink writer
//   coordinator->release(*result.run_id);
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "base/blocking_pool.h"
#include "base/cancel_token.h"
#include "control/control_client.h"
#include "coordination/coordination_logic.h"
#include "coordination/lease_keeper.h"
#include "coordination/store_retry.h"
#include "sink/journal_segment.h"
#include "sink/jsonl_sink.h"
#include "sink/result_journal.h"

namespace drovar {

// The steps of a durable commit, in order. A fault-injection hook sees each
// one after it is done.
enum class CommitStep {
  kStaged = 1,      // journal: staged
  kBound,           // bind_attempt accepted the attempt
  kStoreCommitted,  // commit_run accepted the commit
  kAppended,        // the stream holds the line
  kPersisted,       // journal: committed, sink_persisted
};

struct CoordinatorSettings {
  std::filesystem::path sink_dir;
  std::string job_id = "local";
  std::uint64_t lease_ttl_ms = 30000;  // at least 1000, checked by the caller
  // Parent of every Run's cancellation handle.
  CancelToken job_token;
  // Failed task ids this run runs again (`--rerun-failed`): reconciliation
  // leaves them out of the done set, and their Runs are taken over so that a
  // failed or cancelled commit can be superseded.
  TaskIdSet rerun_ids;
  // The control root is the sink's own and the sink lock is held: every lease
  // found at start-up was left by an earlier drovar of this sink (see
  // RecoveryScope). False when other drivers may share the root.
  bool private_root = false;
  // Private root: whether the earlier drovar's store may still be running,
  // asked at every look while Runs are waited for. Blocking (it may read
  // /proc); run on the pool. Null: that store is gone.
  std::function<bool()> earlier_store_alive;
  // How often a wait for earlier Runs looks at the store again.
  std::chrono::milliseconds wait_poll{250};
  // Called after every step of a durable commit; a throw stops the commit
  // there, as a crash would. For tests.
  std::function<void(CommitStep)> after_commit_step;
  // How many settled journal records are folded into one segment (see
  // sink/journal_segment.h). Start-up folds whatever it settled, however few.
  std::size_t fold_batch = 4096;
  // How many of the store's Runs reconciliation asks for at a time.
  std::uint64_t runs_page = 1000;
};

// A lease held for one dispatch.
struct LeaseGrant {
  std::string run_id;
  std::uint64_t epoch = 0;
  // Cancelled when the lease is lost (or the job is cancelled); the dispatch
  // runs under it. Without a lease keeper (no sink) it is the job token.
  CancelToken run_token;
};

// On a shared root, a Run another live driver holds: the dispatch sets its
// task aside, to be waited for once the plan is done (wait_for_set_aside).
struct HeldElsewhere {
  RunLeaseRecord lease;  // the holder's, as the store answered
};
// On a shared root, a Run another driver committed: settled, its line in that
// driver's sink.
struct DoneElsewhere {};

// What a dispatch's acquire came to.
using LeaseAcquisition = std::variant<LeaseGrant, HeldElsewhere, DoneElsewhere>;

// Every request to the store that fails on its way, or that the store answers
// with "may be sent again", is sent again after a short jittered pause (see
// store_retry.h) while the tasks keep running: a request of a Run whose lease
// is kept for as long as that lease may still be live (counted from its last
// renewal), any other for a lease TTL from its first failure. A store that
// stays away longer fails the request with "run-control store unreachable
// for 30 s: …", and every later lease acquisition at once with the same
// error: the run cannot go on without its store.
class RunCoordinator : public std::enable_shared_from_this<RunCoordinator> {
 public:
  // Creates the journal directory and the owner. Errors carry the context
  // "open Drovar Run coordinator"; a null `control` is refused with "durable
  // coordinator requires Annalet control". `pool` must outlive the coordinator.
  static boost::asio::awaitable<std::shared_ptr<RunCoordinator>> open(
      std::shared_ptr<RunControl> control, std::shared_ptr<JsonlSink> sink, BlockingPool& pool,
      CoordinatorSettings settings);

  // Stops every lease keeper still running.
  ~RunCoordinator();

  // Start-up reconciliation of the journal and the store with the streams;
  // prints the "[reconcile]" line on standard error when there was anything
  // to do. Errors carry the context "reconcile Drovar Runs". Run once, before
  // anything is dispatched.
  boost::asio::awaitable<ReconcileReport> reconcile();

  // Waits for the Runs reconciliation left waiting (report.waiting), looking
  // at the store every wait_poll: each ends committed here from its terminal
  // Attempt, settled by the driver that committed it, or taken over to run
  // again here; the report's sets follow. While any is left it says so on
  // standard error ("[reconcile] waiting for …"), and the "[reconcile]" line
  // again with what the waits settled. Returns early, leaving the
  // rest waiting, when the job is cancelled. Errors carry the context
  // "reconcile Drovar Runs".
  boost::asio::awaitable<void> wait_for_earlier_runs(ReconcileReport& report);

  // On a shared root, instead of wait_for_earlier_runs: the Runs other
  // drivers hold at start-up are set aside, so that this driver starts work
  // at once. Their tasks leave report.active_ids (the plan dispatches them),
  // and acquire_lease answers each with HeldElsewhere without asking the
  // store, to be waited for, as any set-aside Run, once the plan is done:
  // a Run whose holder died with its Attempt still running is left to that
  // Attempt, not run a second time beside it.
  void set_aside_earlier_runs(ReconcileReport& report);

  // Waits, as wait_for_earlier_runs does, for Runs acquire_lease found held
  // by other drivers (by run id). Returns the tasks whose Runs are to run
  // again here (their holders' leases expired; acquire_lease takes them
  // over); the rest were settled elsewhere or committed here from their
  // terminal Attempts, or, when the job was cancelled, left. The waits count
  // in recovery_counts.
  boost::asio::awaitable<TaskIdSet> wait_for_set_aside(std::map<std::string, WaitingRun> runs);

  // Runs taken over from earlier drivers by acquire_lease so far, with the
  // waits of wait_for_earlier_runs and wait_for_set_aside and the Runs
  // acquire_lease found committed elsewhere.
  RecoveryCounts recovery_counts(const ReconcileReport& report) const;

  // Takes the task's Run lease (a takeover for Runs reconciliation found
  // orphaned and for tasks being rerun) and starts its lease keeper; a Run
  // set aside at start-up (set_aside_earlier_runs) is answered HeldElsewhere,
  // once. On a
  // shared root a Run held or committed by another driver is answered as
  // such; on a private one (and for a lease held in our own name) it throws
  // Error with the held / already-committed message.
  boost::asio::awaitable<LeaseAcquisition> acquire_lease(std::string task_id);

  // Stops the Run's lease keeper and cancels its handle; unknown ids are fine.
  void release(const std::string& run_id);

  // The durable commit of one terminal result: journal staged, bind_attempt,
  // commit_run, stream append, journal committed and sink_persisted. A
  // result the store refuses is journaled fenced and never reaches the
  // streams; the call then throws with the fencing message. A result whose
  // commit gets no answer stays staged, for the next start to settle; the
  // cancelled result of a Run whose keeper gave up on an unreachable store
  // is not staged at all (the task did not end, it was stopped for the
  // store's sake), so that the next start runs the task again.
  //
  // Only the staged record must survive a power loss: it alone holds the
  // result before the store has it. From there on the store and the streams
  // tell how far the commit came, so the committed record is written once,
  // after the append, and without the directory fsync; one that is lost
  // leaves the staged record, which reconciliation commits again (the store
  // answers that it already has it) and appends where the line is missing.
  boost::asio::awaitable<void> commit(const TaskResult& result);

  // Folds the journal records of every result settled so far into a segment
  // (see sink/journal_segment.h), commit() folding only whole batches, and
  // removes the journal directory when nothing is left in it. Called by the
  // task that commits, after its last commit, so that a finished run leaves
  // no record files behind. Never throws: a failed fold leaves the records as
  // files, for the next start to fold.
  boost::asio::awaitable<void> fold_journal();

  std::string run_id_for(const std::string& task_id) const;
  const std::string& owner() const { return owner_; }
  const std::string& prefix() const { return prefix_; }
  std::size_t live_keepers() const;

 private:
  RunCoordinator(std::shared_ptr<RunControl> control, std::shared_ptr<JsonlSink> sink,
                 BlockingPool& pool, CoordinatorSettings settings);

  // Bind and commit. A result the store refuses (bind_attempt false, a stale
  // lease, a conflicting commit) is journaled fenced (durably) and the fencing
  // message returned; a committed one is only marked so in `record`, for
  // append_and_persist to journal. Returns empty when committed. A request
  // that fails (transport, protocol) throws and journals nothing: the store
  // may have committed before its reply was lost, so the record stays staged.
  boost::asio::awaitable<std::string> bind_and_commit(DurableResultRecord& record);
  // Appends a committed record's result, then journals it committed and
  // persisted.
  boost::asio::awaitable<void> append_and_persist(DurableResultRecord& record);
  void reached(CommitStep step) const;
  // Folds the settled records gathered so far once a batch is full, or
  // whatever there is with `all`. A failed fold is only logged: the records
  // stay as files, and the next start folds them.
  boost::asio::awaitable<void> fold_settled(bool all);
  // One batch as a segment, on the blocking pool; never throws.
  boost::asio::awaitable<void> fold_now(std::vector<FoldedRecord> batch);
  // fold_now beside the commits; `done` is cancelled when it has finished.
  static boost::asio::awaitable<void> fold_in_background(std::shared_ptr<RunCoordinator> self,
                                                         std::vector<FoldedRecord> batch,
                                                         CancelToken done);
  // One journal record file at start-up, as the journal pass decides.
  boost::asio::awaitable<void> reconcile_record(DurableResultRecord& record,
                                                ReconcileReport& report);

  boost::asio::awaitable<void> reconcile_journal(ReconcileReport& report);
  boost::asio::awaitable<void> reconcile_store(ReconcileReport& report);
  boost::asio::awaitable<RecoveryScope> recovery_scope();
  // Commits the result of a Run whose Attempt ended while its holder was
  // gone; a fenced one becomes a task to run again.
  boost::asio::awaitable<void> commit_recovered(const std::string& run_id,
                                                const RunLeaseRecord& lease,
                                                const AttemptRecord& attempt,
                                                ReconcileReport& report);
  boost::asio::awaitable<void> wait_loop(ReconcileReport& report);
  void orphan(const std::string& run_id);
  void start_keeper(const boost::asio::any_io_executor& executor, const std::string& run_id,
                    std::uint64_t epoch, CancelToken handle);
  // The kept lease of `run_id`, if its keeper runs.
  std::shared_ptr<LeaseLife> life_of(const std::string& run_id) const;
  // How long a request may keep failing: while `life`'s lease may be live,
  // or (null) a TTL from its first failure.
  StoreDeadline deadline_for(std::shared_ptr<LeaseLife> life);
  // Sends `request` as with_store_retry does, within deadline_for(life).
  template <typename T, typename Request>
  boost::asio::awaitable<T> ask_store(Request request, std::shared_ptr<LeaseLife> life = nullptr) {
    return with_store_retry<T>(std::move(request), deadline_for(std::move(life)));
  }
  void note_store_lost(const Error& error);
  std::optional<Error> store_lost() const;

  std::shared_ptr<RunControl> control_;
  std::shared_ptr<JsonlSink> sink_;
  BlockingPool& pool_;
  CoordinatorSettings settings_;
  ResultJournal journal_;
  std::string prefix_;
  std::string owner_;
  // Settled records not folded yet. Only the one task that commits touches
  // it: reconciliation before the sink writer starts, then the writer.
  std::vector<FoldedRecord> settled_;
  // The fold running beside the commits, if any: cancelled once it is done.
  // Touched by the committing task only, as `settled_`.
  std::optional<CancelToken> fold_in_flight_;

  mutable std::mutex orphaned_mutex_;
  std::set<std::string> orphaned_;  // run ids to take over
  // Runs other drivers held at start-up, by run id: set aside at dispatch.
  std::map<std::string, RunLeaseRecord> held_at_start_;  // under orphaned_mutex_
  std::atomic<std::uint64_t> taken_over_{0};  // orphaned Runs granted to this run
  // Found at dispatch: Runs committed by other drivers, and set-aside Runs waited for.
  std::atomic<std::uint64_t> done_elsewhere_{0};
  std::atomic<std::uint64_t> set_aside_waited_{0};

  struct Keeper {
    CancelToken handle;
    std::shared_ptr<LeaseLife> life;
  };
  mutable std::mutex keepers_mutex_;
  std::map<std::string, Keeper> keepers_;  // run id → its keeper

  // The first "store unreachable" error, once a request or a keeper gave up.
  mutable std::mutex store_lost_mutex_;
  std::optional<Error> store_lost_;
};

}  // namespace drovar
