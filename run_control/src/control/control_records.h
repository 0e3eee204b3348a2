// Records of the run-control store, shared by the orchestrator's client and
// by the store (`annalet`) itself, with their JSON forms.
//
// Every record is written with its keys in the order listed here; optional
// values are written as null when absent and read as absent from null or a
// missing key. Readers throw Error naming the field ("missing field `run_id`",
// "invalid type for `epoch`: expected an unsigned integer").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "run/run_result.h"  // RunState: one list of Run states for every record

namespace drovar {

// The lease a Run is executed under. `epoch` grows strictly with every grant,
// so a result stamped with an older epoch can be told apart and fenced.
struct RunLeaseRecord {
  std::string run_id;
  std::optional<std::string> task_id;
  std::uint64_t epoch = 0;
  std::string owner;
  std::uint64_t issued_at_unix_ms = 0;
  std::uint64_t expires_at_unix_ms = 0;
  std::optional<std::string> attempt_id;  // the Attempt bound to this epoch, once bound
  bool operator==(const RunLeaseRecord&) const = default;
};

// What a caller commits as a Run's final outcome.
struct RunCommit {
  std::string run_id;
  std::optional<std::string> task_id;
  std::string attempt_id;
  std::uint64_t lease_epoch = 0;
  RunState state = RunState::kCompleted;
  std::optional<std::uint64_t> event_high_watermark;
  std::string result_digest;
  bool operator==(const RunCommit&) const = default;
};

// A commit as the store keeps it: every RunCommit key plus the commit time,
// in one flat object.
struct CommittedRun {
  RunCommit commit;
  std::uint64_t committed_at_unix_ms = 0;
  bool operator==(const CommittedRun&) const = default;
};

struct RunControlRecord {
  std::uint64_t revision = 0;  // grows with every change of the Run
  std::string run_id;
  std::optional<RunLeaseRecord> lease;
  std::optional<CommittedRun> commit;
  bool operator==(const RunControlRecord&) const = default;
};

enum class AttemptState { kActive, kTerminal };  // "active", "terminal"

struct AttemptRecord {
  std::uint64_t revision = 0;
  std::string run_id;
  std::string attempt_id;
  std::uint64_t lease_epoch = 0;
  AttemptState state = AttemptState::kActive;
  std::uint64_t heartbeat_at_unix_ms = 0;
  std::uint64_t expires_at_unix_ms = 0;
  std::optional<OrderedJson> terminal_result;  // set once terminal
  bool operator==(const AttemptRecord&) const = default;
};

// Outcome of acquire_lease and takeover_lease, written as {"Acquired": lease},
// {"Held": lease} or {"AlreadyCommitted": committed run}.
struct LeaseAcquired {
  RunLeaseRecord lease;  // the caller now holds it
  bool operator==(const LeaseAcquired&) const = default;
};
struct LeaseHeld {
  RunLeaseRecord lease;  // another owner's live lease
  bool operator==(const LeaseHeld&) const = default;
};
struct LeaseAlreadyCommitted {
  CommittedRun commit;  // no lease was issued
  bool operator==(const LeaseAlreadyCommitted&) const = default;
};
using LeaseAcquireOutcome = std::variant<LeaseAcquired, LeaseHeld, LeaseAlreadyCommitted>;

// Outcome of commit_run, written as {"Committed": …}, {"AlreadyCommitted": …},
// {"StaleLease": {"supplied_epoch", "current_epoch"}} or {"Conflict": …}.
struct CommitCommitted {
  CommittedRun commit;
  bool operator==(const CommitCommitted&) const = default;
};
struct CommitAlreadyCommitted {
  CommittedRun commit;  // the equal commit that existed
  bool operator==(const CommitAlreadyCommitted&) const = default;
};
struct CommitStaleLease {
  std::uint64_t supplied_epoch = 0;
  std::uint64_t current_epoch = 0;  // 0 when the Run has no lease at all
  bool operator==(const CommitStaleLease&) const = default;
};
struct CommitConflict {
  CommittedRun existing;
  bool operator==(const CommitConflict&) const = default;
};
using CommitRunOutcome =
    std::variant<CommitCommitted, CommitAlreadyCommitted, CommitStaleLease, CommitConflict>;

struct TrajectoryAppendRequest {
  std::string storage;
  std::string agent_id;
  std::string session_id;
  std::optional<std::string> root_session_id;
  OrderedJson records = OrderedJson::array();  // each element as the producer made it
  std::string format = "lance";                // the only format
  bool operator==(const TrajectoryAppendRequest&) const = default;
};

struct TrajectoryAppendResponse {
  std::string storage;
  std::string agent_id;
  std::string session_id;
  std::uint64_t accepted_records = 0;
  std::string dataset;
  std::string status;
  std::string note;
  bool operator==(const TrajectoryAppendResponse&) const = default;
};

const char* attempt_state_name(AttemptState state);
std::optional<AttemptState> parse_attempt_state(std::string_view name);

// Whether a Run in `state` has ended: completed, failed or cancelled.
bool is_terminal_run_state(RunState state);

OrderedJson to_json(const RunLeaseRecord& r);
OrderedJson to_json(const RunCommit& r);
OrderedJson to_json(const CommittedRun& r);
OrderedJson to_json(const RunControlRecord& r);
OrderedJson to_json(const AttemptRecord& r);
OrderedJson to_json(const LeaseAcquireOutcome& r);
OrderedJson to_json(const CommitRunOutcome& r);
OrderedJson to_json(const TrajectoryAppendRequest& r);
OrderedJson to_json(const TrajectoryAppendResponse& r);

RunLeaseRecord run_lease_from_json(const OrderedJson& j);
RunCommit run_commit_from_json(const OrderedJson& j);
CommittedRun committed_run_from_json(const OrderedJson& j);
RunControlRecord run_control_from_json(const OrderedJson& j);
AttemptRecord attempt_from_json(const OrderedJson& j);
LeaseAcquireOutcome lease_outcome_from_json(const OrderedJson& j);
CommitRunOutcome commit_outcome_from_json(const OrderedJson& j);
TrajectoryAppendRequest trajectory_request_from_json(const OrderedJson& j);
TrajectoryAppendResponse trajectory_response_from_json(const OrderedJson& j);

}  // namespace drovar
