#include "coordination/coordination_logic.h"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "executor/run_mapping.h"

namespace drovar {

std::string run_id_prefix(std::string_view job_id) {
  return "drovar-" + escape_run_id_part(job_id) + "-";
}

std::string coordinator_owner(std::int64_t pid, std::uint64_t unix_nanos, std::uint64_t sequence) {
  return "drovar:" + std::to_string(pid) + ":" + std::to_string(unix_nanos) + ":" +
         std::to_string(sequence);
}

std::chrono::milliseconds lease_renewal_interval(std::uint64_t ttl_ms) {
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(ttl_ms / 3, 1, 10000));
}

LeaseJudgement judge_lease_outcome(const std::string& run_id, const LeaseAcquireOutcome& outcome,
                                   const std::string& owner, bool private_root) {
  return std::visit(
      [&](const auto& o) -> LeaseJudgement {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, LeaseAcquired>) {
          return {LeaseVerdict::kGranted, o.lease, {}};
        } else if constexpr (std::is_same_v<T, LeaseHeld>) {
          if (!private_root && o.lease.owner != owner) {
            return {LeaseVerdict::kHeldElsewhere, o.lease, {}};
          }
          return {LeaseVerdict::kRefused, std::nullopt,
                  "Run " + run_id + " lease epoch " + std::to_string(o.lease.epoch) +
                      " is held by " + o.lease.owner + " until " +
                      std::to_string(o.lease.expires_at_unix_ms)};
        } else {
          if (!private_root) return {LeaseVerdict::kDoneElsewhere, std::nullopt, {}};
          return {LeaseVerdict::kRefused, std::nullopt, "Run " + run_id + " is already committed"};
        }
      },
      outcome);
}

std::optional<std::string> missing_run_identity(const TaskResult& result) {
  if (!result.run_id) return "terminal TaskResult has no run_id";
  if (!result.attempt_id) return "terminal TaskResult has no attempt_id";
  if (result.lease_epoch == 0) return "terminal TaskResult has no lease epoch";
  return std::nullopt;
}

RunState commit_state_of(const TaskResult& result) {
  if (result.cancelled) return RunState::kCancelled;
  return result.ok ? RunState::kCompleted : RunState::kFailed;
}

std::string unbound_attempt_message(const std::string& attempt_id, std::uint64_t epoch) {
  return "Run result attempt " + attempt_id + " no longer owns lease epoch " +
         std::to_string(epoch);
}

CommitJudgement judge_commit_outcome(const CommitRunOutcome& outcome) {
  return std::visit(
      [](const auto& o) -> CommitJudgement {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, CommitCommitted> ||
                      std::is_same_v<T, CommitAlreadyCommitted>) {
          return {true, {}};
        } else if constexpr (std::is_same_v<T, CommitStaleLease>) {
          return {false, "stale Run result fenced: supplied epoch " +
                             std::to_string(o.supplied_epoch) + ", current " +
                             std::to_string(o.current_epoch)};
        } else {
          return {false, "RunCommit conflicts with attempt " + o.existing.commit.attempt_id +
                             " epoch " + std::to_string(o.existing.commit.lease_epoch)};
        }
      },
      outcome);
}

KeeperStep next_keeper_step(RenewalEvent event, std::uint64_t since_last_renewal_ms,
                            std::uint64_t ttl_ms) {
  switch (event) {
    case RenewalEvent::kRenewed: return {};
    case RenewalEvent::kRefused: return {false, true, "Run lease ownership lost"};
    case RenewalEvent::kFailed:
      if (since_last_renewal_ms < ttl_ms) return {true, false, "Run lease renewal failed"};
      return {false, true, "Run lease renewal failed", true};
    case RenewalEvent::kDeadlinePassed:
      return {false, true, "Run lease renewal exceeded its validity deadline", true};
  }
  return {false, true, "Run lease renewal failed", true};
}

RecoveryClass classify_recovery(const RunLeaseRecord& lease,
                                const std::optional<AttemptRecord>& attempt, std::uint64_t now_ms,
                                const RecoveryScope& scope) {
  // An Attempt of an older epoch belongs to a holder that was itself fenced.
  const AttemptRecord* current =
      attempt && attempt->lease_epoch == lease.epoch ? &*attempt : nullptr;
  if (current && current->state == AttemptState::kTerminal) {
    // On a shared root a live holder commits its own Attempt's result, into
    // its own sink; committing it here too would put its line in two sinks.
    // Only a holder whose lease ran out has left it to us.
    bool holder_live = !scope.private_root && now_ms < lease.expires_at_unix_ms;
    return holder_live ? RecoveryClass::kWaitForHolder : RecoveryClass::kFinished;
  }
  bool attempt_live = current && now_ms < current->expires_at_unix_ms;
  if (scope.private_root) {
    // The holder is dead; only its Attempt, through its store, can still end
    // the Run. A lease alone promises nothing any more.
    return attempt_live && scope.earlier_store_alive ? RecoveryClass::kWaitForAttempt
                                                     : RecoveryClass::kTakeOver;
  }
  if (attempt_live) return RecoveryClass::kWaitForAttempt;
  if (current || attempt) return RecoveryClass::kTakeOver;
  return now_ms < lease.expires_at_unix_ms ? RecoveryClass::kWaitForHolder
                                           : RecoveryClass::kTakeOver;
}

std::uint64_t wait_expiry(const RunLeaseRecord& lease,
                          const std::optional<AttemptRecord>& attempt) {
  if (attempt && attempt->lease_epoch == lease.epoch && attempt->state != AttemptState::kTerminal) {
    return attempt->expires_at_unix_ms;
  }
  return lease.expires_at_unix_ms;
}

std::string waiting_line(std::size_t runs, std::uint64_t latest_expiry_ms, std::uint64_t now_ms,
                         bool private_root) {
  std::uint64_t left_ms = latest_expiry_ms > now_ms ? latest_expiry_ms - now_ms : 0;
  std::uint64_t seconds = (left_ms + 999) / 1000;
  return "[reconcile] waiting for " + std::to_string(runs) + (runs == 1 ? " Run" : " Runs") +
         (private_root ? " of an earlier drovar" : " of other drivers") + " (" +
         (runs == 1 ? "its lease expires" : "their leases expire") + " within " +
         std::to_string(seconds) + " s)";
}

WaitOutcome judge_wait(const std::optional<RunControlRecord>& run,
                       const std::optional<AttemptRecord>& attempt, const std::string& task_id,
                       const TaskIdSet& rerun_ids, std::uint64_t now_ms,
                       const RecoveryScope& scope) {
  if (!run || !run->lease) return WaitOutcome::kTakeOver;
  if (run->commit) {
    return commit_settles_task(*run->commit, task_id, rerun_ids) ? WaitOutcome::kDoneElsewhere
                                                                 : WaitOutcome::kTakeOver;
  }
  switch (classify_recovery(*run->lease, attempt, now_ms, scope)) {
    case RecoveryClass::kWaitForHolder:
    case RecoveryClass::kWaitForAttempt: return WaitOutcome::kStillWaiting;
    case RecoveryClass::kFinished: return WaitOutcome::kFinished;
    case RecoveryClass::kTakeOver: return WaitOutcome::kTakeOver;
  }
  return WaitOutcome::kTakeOver;
}

JournalAction journal_action(const DurableResultRecord& record, std::string_view prefix) {
  if (!std::string_view(record.run_id).starts_with(prefix)) return JournalAction::kIgnore;
  switch (record.status) {
    case JournalStatus::kStaged: return JournalAction::kCommitStaged;
    case JournalStatus::kCommitted: return JournalAction::kCommitted;
    case JournalStatus::kFenced: return JournalAction::kFenced;
  }
  return JournalAction::kIgnore;
}

CommittedPlan plan_committed_record(const DurableResultRecord& record, const Ledger& streams,
                                    const TaskIdSet& rerun_ids) {
  const TaskIdSet& stream = record.result.succeeded() ? streams.ready_ids : streams.failure_ids;
  return plan_committed_record(record, stream.contains(record.task_id), rerun_ids);
}

CommittedPlan plan_committed_record(const DurableResultRecord& record, bool in_stream,
                                    const TaskIdSet& rerun_ids) {
  CommittedPlan plan;
  plan.append = !record.sink_persisted || !in_stream;
  plan.finished = result_settles_task(record.result.succeeded(), record.task_id, rerun_ids);
  return plan;
}

bool result_settles_task(bool succeeded, const std::string& task_id, const TaskIdSet& rerun_ids) {
  return succeeded || !rerun_ids.contains(task_id);
}

bool commit_settles_task(const CommittedRun& commit, const std::string& task_id,
                         const TaskIdSet& rerun_ids) {
  return commit.commit.state == RunState::kCompleted || !rerun_ids.contains(task_id);
}

std::optional<std::string> reconcile_line(const ReconcileReport& r) {
  if (r.commits == 0 && r.sink == 0 && r.fenced == 0 && r.retry.empty()) return std::nullopt;
  return "[reconcile] commits=" + std::to_string(r.commits) + " sink=" + std::to_string(r.sink) +
         " fenced=" + std::to_string(r.fenced) + " active=" + std::to_string(r.active) +
         " retry=" + std::to_string(r.retry.size());
}

void settle_retry(ReconcileReport& report) {
  report.retry.erase_if([&](const std::string& id) {
    return report.finished.contains(id) || report.active_ids.contains(id);
  });
}

void apply_reconcile(const ReconcileReport& report, TaskIdSet& done) {
  done.insert(report.finished.begin(), report.finished.end());
  done.insert(report.active_ids.begin(), report.active_ids.end());
  for (const auto& id : report.retry) done.erase(id);
}

}  // namespace drovar
