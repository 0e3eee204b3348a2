#include "control/control_records.h"

#include "run/json_fields.h"

namespace drovar {
namespace {
namespace f = fields;

OrderedJson opt(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : nullptr; }
OrderedJson opt(const std::optional<std::uint64_t>& v) { return v ? OrderedJson(*v) : nullptr; }

RunState read_run_state(const OrderedJson& j) {
  return f::as_enum(f::require(j, "state"), "state", parse_run_state);
}

void put_commit_keys(OrderedJson& out, const RunCommit& r) {
  out["run_id"] = r.run_id;
  out["task_id"] = opt(r.task_id);
  out["attempt_id"] = r.attempt_id;
  out["lease_epoch"] = r.lease_epoch;
  out["state"] = run_state_name(r.state);
  out["event_high_watermark"] = opt(r.event_high_watermark);
  out["result_digest"] = r.result_digest;
}

OrderedJson tagged(const char* variant, OrderedJson content) {
  OrderedJson out = OrderedJson::object();
  out[variant] = std::move(content);
  return out;
}

// A single-key object naming an outcome variant; returns the name and content.
std::pair<std::string, const OrderedJson*> read_tagged(const OrderedJson& j, std::string_view what) {
  if (!j.is_object() || j.size() != 1) {
    throw Error(std::string(what) + " must be an object with one key naming its variant");
  }
  return {j.begin().key(), &j.begin().value()};
}

template <typename F>
auto optional_record(const OrderedJson& j, std::string_view key, F&& read)
    -> std::optional<decltype(read(j))> {
  const OrderedJson* v = f::find(j, key);
  if (!v || v->is_null()) return std::nullopt;
  return f::nested(*v, key, read);
}

}  // namespace

const char* attempt_state_name(AttemptState state) {
  return state == AttemptState::kActive ? "active" : "terminal";
}

std::optional<AttemptState> parse_attempt_state(std::string_view name) {
  if (name == "active") return AttemptState::kActive;
  if (name == "terminal") return AttemptState::kTerminal;
  return std::nullopt;
}

bool is_terminal_run_state(RunState state) {
  return state == RunState::kCompleted || state == RunState::kFailed ||
         state == RunState::kCancelled;
}

OrderedJson to_json(const RunLeaseRecord& r) {
  OrderedJson out = OrderedJson::object();
  out["run_id"] = r.run_id;
  out["task_id"] = opt(r.task_id);
  out["epoch"] = r.epoch;
  out["owner"] = r.owner;
  out["issued_at_unix_ms"] = r.issued_at_unix_ms;
  out["expires_at_unix_ms"] = r.expires_at_unix_ms;
  out["attempt_id"] = opt(r.attempt_id);
  return out;
}

OrderedJson to_json(const RunCommit& r) {
  OrderedJson out = OrderedJson::object();
  put_commit_keys(out, r);
  return out;
}

OrderedJson to_json(const CommittedRun& r) {
  OrderedJson out = OrderedJson::object();
  put_commit_keys(out, r.commit);
  out["committed_at_unix_ms"] = r.committed_at_unix_ms;
  return out;
}

OrderedJson to_json(const RunControlRecord& r) {
  OrderedJson out = OrderedJson::object();
  out["revision"] = r.revision;
  out["run_id"] = r.run_id;
  out["lease"] = r.lease ? to_json(*r.lease) : OrderedJson(nullptr);
  out["commit"] = r.commit ? to_json(*r.commit) : OrderedJson(nullptr);
  return out;
}

OrderedJson to_json(const AttemptRecord& r) {
  OrderedJson out = OrderedJson::object();
  out["revision"] = r.revision;
  out["run_id"] = r.run_id;
  out["attempt_id"] = r.attempt_id;
  out["lease_epoch"] = r.lease_epoch;
  out["state"] = attempt_state_name(r.state);
  out["heartbeat_at_unix_ms"] = r.heartbeat_at_unix_ms;
  out["expires_at_unix_ms"] = r.expires_at_unix_ms;
  out["terminal_result"] = r.terminal_result ? *r.terminal_result : OrderedJson(nullptr);
  return out;
}

OrderedJson to_json(const LeaseAcquireOutcome& r) {
  if (const auto* a = std::get_if<LeaseAcquired>(&r)) return tagged("Acquired", to_json(a->lease));
  if (const auto* h = std::get_if<LeaseHeld>(&r)) return tagged("Held", to_json(h->lease));
  return tagged("AlreadyCommitted", to_json(std::get<LeaseAlreadyCommitted>(r).commit));
}

OrderedJson to_json(const CommitRunOutcome& r) {
  if (const auto* c = std::get_if<CommitCommitted>(&r)) return tagged("Committed", to_json(c->commit));
  if (const auto* a = std::get_if<CommitAlreadyCommitted>(&r)) {
    return tagged("AlreadyCommitted", to_json(a->commit));
  }
  if (const auto* s = std::get_if<CommitStaleLease>(&r)) {
    OrderedJson content = OrderedJson::object();
    content["supplied_epoch"] = s->supplied_epoch;
    content["current_epoch"] = s->current_epoch;
    return tagged("StaleLease", std::move(content));
  }
  return tagged("Conflict", to_json(std::get<CommitConflict>(r).existing));
}

OrderedJson to_json(const TrajectoryAppendRequest& r) {
  OrderedJson out = OrderedJson::object();
  out["storage"] = r.storage;
  out["agent_id"] = r.agent_id;
  out["session_id"] = r.session_id;
  out["root_session_id"] = opt(r.root_session_id);
  out["records"] = r.records;
  out["format"] = r.format;
  return out;
}

OrderedJson to_json(const TrajectoryAppendResponse& r) {
  OrderedJson out = OrderedJson::object();
  out["storage"] = r.storage;
  out["agent_id"] = r.agent_id;
  out["session_id"] = r.session_id;
  out["accepted_records"] = r.accepted_records;
  out["dataset"] = r.dataset;
  out["status"] = r.status;
  out["note"] = r.note;
  return out;
}

RunLeaseRecord run_lease_from_json(const OrderedJson& j) {
  f::require_object(j, "RunLeaseRecord");
  RunLeaseRecord r;
  r.run_id = f::req_string(j, "run_id");
  r.task_id = f::opt_string(j, "task_id");
  r.epoch = f::req_unsigned(j, "epoch");
  r.owner = f::req_string(j, "owner");
  r.issued_at_unix_ms = f::req_unsigned(j, "issued_at_unix_ms");
  r.expires_at_unix_ms = f::req_unsigned(j, "expires_at_unix_ms");
  r.attempt_id = f::opt_string(j, "attempt_id");
  return r;
}

RunCommit run_commit_from_json(const OrderedJson& j) {
  f::require_object(j, "RunCommit");
  RunCommit r;
  r.run_id = f::req_string(j, "run_id");
  r.task_id = f::opt_string(j, "task_id");
  r.attempt_id = f::req_string(j, "attempt_id");
  r.lease_epoch = f::req_unsigned(j, "lease_epoch");
  r.state = read_run_state(j);
  r.event_high_watermark = f::opt_unsigned(j, "event_high_watermark");
  r.result_digest = f::req_string(j, "result_digest");
  return r;
}

CommittedRun committed_run_from_json(const OrderedJson& j) {
  CommittedRun r;
  r.commit = run_commit_from_json(j);
  r.committed_at_unix_ms = f::req_unsigned(j, "committed_at_unix_ms");
  return r;
}

RunControlRecord run_control_from_json(const OrderedJson& j) {
  f::require_object(j, "RunControlRecord");
  RunControlRecord r;
  r.revision = f::req_unsigned(j, "revision");
  r.run_id = f::req_string(j, "run_id");
  r.lease = optional_record(j, "lease", run_lease_from_json);
  r.commit = optional_record(j, "commit", committed_run_from_json);
  return r;
}

AttemptRecord attempt_from_json(const OrderedJson& j) {
  f::require_object(j, "AttemptRecord");
  AttemptRecord r;
  r.revision = f::req_unsigned(j, "revision");
  r.run_id = f::req_string(j, "run_id");
  r.attempt_id = f::req_string(j, "attempt_id");
  r.lease_epoch = f::req_unsigned(j, "lease_epoch");
  r.state = f::as_enum(f::require(j, "state"), "state", parse_attempt_state);
  r.heartbeat_at_unix_ms = f::req_unsigned(j, "heartbeat_at_unix_ms");
  r.expires_at_unix_ms = f::req_unsigned(j, "expires_at_unix_ms");
  if (const OrderedJson* v = f::find(j, "terminal_result"); v && !v->is_null()) {
    r.terminal_result = *v;
  }
  return r;
}

LeaseAcquireOutcome lease_outcome_from_json(const OrderedJson& j) {
  auto [variant, content] = read_tagged(j, "LeaseAcquireOutcome");
  if (variant == "Acquired") return LeaseAcquired{f::nested(*content, variant, run_lease_from_json)};
  if (variant == "Held") return LeaseHeld{f::nested(*content, variant, run_lease_from_json)};
  if (variant == "AlreadyCommitted") {
    return LeaseAlreadyCommitted{f::nested(*content, variant, committed_run_from_json)};
  }
  f::unknown_variant("LeaseAcquireOutcome", variant);
}

CommitRunOutcome commit_outcome_from_json(const OrderedJson& j) {
  auto [variant, content] = read_tagged(j, "CommitRunOutcome");
  if (variant == "Committed") {
    return CommitCommitted{f::nested(*content, variant, committed_run_from_json)};
  }
  if (variant == "AlreadyCommitted") {
    return CommitAlreadyCommitted{f::nested(*content, variant, committed_run_from_json)};
  }
  if (variant == "Conflict") {
    return CommitConflict{f::nested(*content, variant, committed_run_from_json)};
  }
  if (variant == "StaleLease") {
    return f::nested(*content, variant, [](const OrderedJson& c) {
      f::require_object(c, "StaleLease");
      return CommitStaleLease{f::req_unsigned(c, "supplied_epoch"),
                              f::req_unsigned(c, "current_epoch")};
    });
  }
  f::unknown_variant("CommitRunOutcome", variant);
}

TrajectoryAppendRequest trajectory_request_from_json(const OrderedJson& j) {
  f::require_object(j, "TrajectoryAppendRequest");
  TrajectoryAppendRequest r;
  r.storage = f::req_string(j, "storage");
  r.agent_id = f::req_string(j, "agent_id");
  r.session_id = f::req_string(j, "session_id");
  r.root_session_id = f::opt_string(j, "root_session_id");
  const OrderedJson& records = f::require(j, "records");
  if (!records.is_array()) f::wrong_type("records", "a list");
  r.records = records;
  r.format = f::req_string(j, "format");
  if (r.format != "lance") f::unknown_variant("format", r.format);
  return r;
}

TrajectoryAppendResponse trajectory_response_from_json(const OrderedJson& j) {
  f::require_object(j, "TrajectoryAppendResponse");
  TrajectoryAppendResponse r;
  r.storage = f::req_string(j, "storage");
  r.agent_id = f::req_string(j, "agent_id");
  r.session_id = f::req_string(j, "session_id");
  r.accepted_records = f::req_unsigned(j, "accepted_records");
  r.dataset = f::req_string(j, "dataset");
  r.status = f::req_string(j, "status");
  r.note = f::req_string(j, "note");
  return r;
}

}  // namespace drovar
