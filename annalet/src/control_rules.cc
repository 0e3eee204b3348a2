#include "annalet/src/control_rules.h"

#include <limits>

namespace drovar::annalet {
namespace {

bool same_commit(const RunCommit& a, const RunCommit& b) {
  return a.result_digest == b.result_digest && a.attempt_id == b.attempt_id &&
         a.lease_epoch == b.lease_epoch;
}

// The Run's lease when `epoch` is its current epoch.
const RunLeaseRecord* current_lease(const std::optional<RunControlRecord>& run,
                                    std::uint64_t epoch) {
  if (!run || !run->lease || run->lease->epoch != epoch) return nullptr;
  return &*run->lease;
}

RunControlRecord changed(RunControlRecord run) {
  ++run.revision;
  return run;
}

// Binds `attempt_id` to the current lease `epoch` when nothing is bound yet.
// Returns false when another Attempt holds the epoch or the epoch is not current.
bool bind_into(const std::optional<RunControlRecord>& run, std::uint64_t epoch,
               const std::string& attempt_id, std::optional<RunControlRecord>& updated) {
  const RunLeaseRecord* lease = current_lease(run, epoch);
  if (!lease) return false;
  if (lease->attempt_id) return *lease->attempt_id == attempt_id;
  updated = changed(*run);
  updated->lease->attempt_id = attempt_id;
  return true;
}

}  // namespace

std::uint64_t expiry_after(std::uint64_t now_ms, std::uint64_t ttl_ms) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return ttl_ms > kMax - now_ms ? kMax : now_ms + ttl_ms;
}

LeaseDecision decide_lease(const std::optional<RunControlRecord>& run, const LeaseAsk& ask,
                           std::uint64_t now_ms) {
  LeaseDecision d;
  std::optional<CommittedRun> superseded;
  if (run && run->commit) {
    // A completed Run is final; a failed or cancelled one may be run again,
    // but only by a takeover, which says so on purpose.
    bool rerunnable = run->commit->commit.state == RunState::kFailed ||
                      run->commit->commit.state == RunState::kCancelled;
    if (!ask.takeover || !rerunnable) {
      d.outcome = LeaseAlreadyCommitted{*run->commit};
      return d;
    }
    superseded = run->commit;
  }
  if (run && run->lease && !ask.takeover && now_ms < run->lease->expires_at_unix_ms &&
      run->lease->owner != ask.owner) {
    d.outcome = LeaseHeld{*run->lease};
    return d;
  }
  RunControlRecord next = run ? changed(*run) : RunControlRecord{1, ask.run_id, {}, {}};
  std::uint64_t previous_epoch = run && run->lease ? run->lease->epoch : 0;
  next.lease = RunLeaseRecord{ask.run_id,   ask.task_id, previous_epoch + 1,
                              ask.owner,    now_ms,      expiry_after(now_ms, ask.ttl_ms),
                              std::nullopt};
  next.commit.reset();
  d.outcome = LeaseAcquired{*next.lease};
  d.updated = std::move(next);
  d.superseded = std::move(superseded);
  return d;
}

RunChange decide_bind(const std::optional<RunControlRecord>& run, std::uint64_t epoch,
                      const std::string& attempt_id) {
  RunChange c;
  c.answer = bind_into(run, epoch, attempt_id, c.updated);
  return c;
}

RunChange decide_renew(const std::optional<RunControlRecord>& run, std::uint64_t epoch,
                       const std::string& owner, std::uint64_t ttl_ms, std::uint64_t now_ms) {
  RunChange c;
  const RunLeaseRecord* lease = current_lease(run, epoch);
  // An expired lease nobody has taken since is still the owner's: the epoch,
  // not the clock, is what fences a result.
  if (!lease || lease->owner != owner) return c;
  c.answer = true;
  c.updated = changed(*run);
  c.updated->lease->expires_at_unix_ms = expiry_after(now_ms, ttl_ms);
  return c;
}

CommitDecision decide_commit(const std::optional<RunControlRecord>& run, const RunCommit& commit,
                             std::uint64_t now_ms) {
  CommitDecision d;
  if (run && run->commit) {
    if (same_commit(run->commit->commit, commit)) {
      d.outcome = CommitAlreadyCommitted{*run->commit};
    } else {
      d.outcome = CommitConflict{*run->commit};
    }
    return d;
  }
  const RunLeaseRecord* lease = current_lease(run, commit.lease_epoch);
  if (!lease) {
    std::uint64_t current = run && run->lease ? run->lease->epoch : 0;
    d.outcome = CommitStaleLease{commit.lease_epoch, current};
    return d;
  }
  if (!is_terminal_run_state(commit.state)) {
    d.refusal = std::string("a RunCommit must be completed, failed or cancelled, not ") +
                run_state_name(commit.state);
    return d;
  }
  if (lease->attempt_id && *lease->attempt_id != commit.attempt_id) {
    d.refusal = "attempt " + commit.attempt_id + " is not bound to lease epoch " +
                std::to_string(commit.lease_epoch) + " of Run " + commit.run_id +
                " (bound: " + *lease->attempt_id + ")";
    return d;
  }
  RunControlRecord next = changed(*run);
  next.lease->attempt_id = commit.attempt_id;
  next.commit = CommittedRun{commit, now_ms};
  d.outcome = CommitCommitted{*next.commit};
  d.updated = std::move(next);
  return d;
}

AttemptChange decide_attempt_active(const std::optional<RunControlRecord>& run,
                                    const std::optional<AttemptRecord>& current,
                                    const PublishAttemptActiveRequest& r, std::uint64_t now_ms) {
  AttemptChange c;
  if (current && current->attempt_id == r.attempt_id &&
      current->state == AttemptState::kTerminal) {
    return c;  // an ended Attempt does not become active again
  }
  if (!bind_into(run, r.lease_epoch, r.attempt_id, c.run)) return c;
  c.answer = true;
  c.attempt = AttemptRecord{current ? current->revision + 1 : 1,
                            r.run_id,
                            r.attempt_id,
                            r.lease_epoch,
                            AttemptState::kActive,
                            now_ms,
                            expiry_after(now_ms, r.ttl_ms),
                            std::nullopt};
  return c;
}

AttemptChange decide_attempt_heartbeat(const std::optional<RunControlRecord>& run,
                                       const std::optional<AttemptRecord>& current,
                                       const HeartbeatAttemptRequest& r, std::uint64_t now_ms) {
  AttemptChange c;
  if (!current || current->attempt_id != r.attempt_id || current->lease_epoch != r.lease_epoch ||
      current->state != AttemptState::kActive || !current_lease(run, r.lease_epoch)) {
    return c;
  }
  c.answer = true;
  c.attempt = *current;
  ++c.attempt->revision;
  c.attempt->heartbeat_at_unix_ms = now_ms;
  c.attempt->expires_at_unix_ms = expiry_after(now_ms, r.ttl_ms);
  return c;
}

AttemptChange decide_attempt_terminal(const std::optional<RunControlRecord>& run,
                                      const std::optional<AttemptRecord>& current,
                                      const PublishAttemptTerminalRequest& r,
                                      std::uint64_t now_ms) {
  AttemptChange c;
  if (current && current->attempt_id == r.attempt_id && current->lease_epoch == r.lease_epoch &&
      current->state == AttemptState::kTerminal) {
    c.answer = true;  // published again: the first result stands
    return c;
  }
  if (!bind_into(run, r.lease_epoch, r.attempt_id, c.run)) return c;
  c.answer = true;
  c.attempt = AttemptRecord{current ? current->revision + 1 : 1,
                            r.run_id,
                            r.attempt_id,
                            r.lease_epoch,
                            AttemptState::kTerminal,
                            now_ms,
                            current && current->attempt_id == r.attempt_id
                                ? current->expires_at_unix_ms
                                : now_ms,
                            r.result};
  return c;
}

}  // namespace drovar::annalet
