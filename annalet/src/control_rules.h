// The store's rules for leases, attempts and commits, as pure functions over
// the records: the SQLite layer loads a Run's records, applies one rule and
// writes back what changed, all in one transaction.
//
// Lease epochs only grow: every grant is the previous epoch + 1, and a Run's
// last lease is kept (never deleted), so an old holder can always be told it
// is stale. A Run has at most one commit; a completed commit is final, while a
// failed or cancelled one may be superseded by a takeover so the task can run
// again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "control/control_protocol.h"
#include "control/control_records.h"

namespace drovar::annalet {

// Milliseconds `ttl_ms` after `now`, saturating instead of wrapping.
std::uint64_t expiry_after(std::uint64_t now_ms, std::uint64_t ttl_ms);

struct LeaseAsk {
  std::string run_id;
  std::optional<std::string> task_id;
  std::string owner;
  std::uint64_t ttl_ms = 0;
  // Takeover: a live lease of another owner is fenced rather than reported as
  // Held, and a failed or cancelled commit is superseded.
  bool takeover = false;
};

struct LeaseDecision {
  LeaseAcquireOutcome outcome;
  // Present when the Run changed: the record to store (revision raised).
  std::optional<RunControlRecord> updated;
  // Present when a commit was superseded: the commit that was set aside.
  std::optional<CommittedRun> superseded;
};
LeaseDecision decide_lease(const std::optional<RunControlRecord>& run, const LeaseAsk& ask,
                           std::uint64_t now_ms);

// A boolean answer and, when the Run changed, the record to store.
struct RunChange {
  bool answer = false;
  std::optional<RunControlRecord> updated;
};

// True when the lease with `epoch` is the Run's current one and `attempt_id`
// is, or now becomes, the Attempt bound to it.
RunChange decide_bind(const std::optional<RunControlRecord>& run, std::uint64_t epoch,
                      const std::string& attempt_id);

// True when `owner` still holds `epoch`; the expiry moves to now + ttl.
RunChange decide_renew(const std::optional<RunControlRecord>& run, std::uint64_t epoch,
                       const std::string& owner, std::uint64_t ttl_ms, std::uint64_t now_ms);

struct CommitDecision {
  CommitRunOutcome outcome;
  std::optional<RunControlRecord> updated;
  // Set when the commit is refused outright (answered with an `error`).
  std::optional<std::string> refusal;
};
// One commit per Run: an equal commit (same digest, attempt and epoch) is
// AlreadyCommitted, any other Conflict; without a commit, an epoch that is
// not the current lease's is StaleLease.
CommitDecision decide_commit(const std::optional<RunControlRecord>& run, const RunCommit& commit,
                             std::uint64_t now_ms);

// An attempt request's effect: the answer, the attempt record to store, and
// the Run record when the request bound the attempt to its lease.
struct AttemptChange {
  bool answer = false;
  std::optional<AttemptRecord> attempt;
  std::optional<RunControlRecord> run;
};
AttemptChange decide_attempt_active(const std::optional<RunControlRecord>& run,
                                    const std::optional<AttemptRecord>& current,
                                    const PublishAttemptActiveRequest& request,
                                    std::uint64_t now_ms);
AttemptChange decide_attempt_heartbeat(const std::optional<RunControlRecord>& run,
                                       const std::optional<AttemptRecord>& current,
                                       const HeartbeatAttemptRequest& request,
                                       std::uint64_t now_ms);
AttemptChange decide_attempt_terminal(const std::optional<RunControlRecord>& run,
                                      const std::optional<AttemptRecord>& current,
                                      const PublishAttemptTerminalRequest& request,
                                      std::uint64_t now_ms);

}  // namespace drovar::annalet
