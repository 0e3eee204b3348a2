#include "run/run_result.h"

#include <limits>

#include "base/error.h"
#include "run/json_fields.h"

namespace drovar {
namespace {

using namespace fields;

constexpr const char* kStateNames[] = {
    "created",   "starting",   "running", "checkpointing", "suspended",
    "cancelling", "completed", "failed",  "cancelled",
};
constexpr const char* kFailureKindNames[] = {
    "invalid_spec",      "unsupported",   "spawn", "process_exit", "workload",
    "deadline_exceeded", "infrastructure",
};

OrderedJson failure_json(const RunFailure& f) {
  OrderedJson j = OrderedJson::object();
  j["kind"] = run_failure_kind_name(f.kind);
  j["message"] = f.message;
  j["retryable"] = f.retryable;
  return j;
}

OrderedJson output_json(const ProcessOutput& o) {
  OrderedJson j = OrderedJson::object();
  j["stdout"] = o.stdout_text;
  j["stderr"] = o.stderr_text;
  j["stdout_truncated"] = o.stdout_truncated;
  j["stderr_truncated"] = o.stderr_truncated;
  if (o.stdout_bytes) j["stdout_bytes"] = *o.stdout_bytes;
  return j;
}

OrderedJson artifact_json(const ArtifactRef& a) {
  OrderedJson j = OrderedJson::object();
  j["name"] = a.name;
  j["uri"] = a.uri;
  j["media_type"] = a.media_type;
  j["digest"] = a.digest;
  return j;
}

RunFailure read_failure(const OrderedJson& j) {
  require_object(j, "a Run failure");
  RunFailure f;
  f.kind = as_enum(require(j, "kind"), "kind", parse_run_failure_kind);
  f.message = req_string(j, "message");
  f.retryable = bool_or(j, "retryable", false);
  return f;
}

ProcessOutput read_output(const OrderedJson& j) {
  require_object(j, "a process output");
  ProcessOutput o;
  o.stdout_text = string_or(j, "stdout", "");
  o.stderr_text = string_or(j, "stderr", "");
  o.stdout_truncated = bool_or(j, "stdout_truncated", false);
  o.stderr_truncated = bool_or(j, "stderr_truncated", false);
  if (auto it = j.find("stdout_bytes"); it != j.end() && it->is_number_unsigned()) {
    o.stdout_bytes = it->get<std::uint64_t>();
  }
  return o;
}

ArtifactRef read_artifact(const OrderedJson& j) {
  require_object(j, "an artifact reference");
  ArtifactRef a;
  a.name = req_string(j, "name");
  a.uri = req_string(j, "uri");
  a.media_type = string_or(j, "media_type", "");
  a.digest = string_or(j, "digest", "");
  return a;
}

// The enum value whose name in `names` (indexed by value) is `name`.
template <typename Enum, std::size_t N>
std::optional<Enum> parse_named(const char* const (&names)[N], std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (name == names[i]) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace

const char* run_state_name(RunState state) {
  auto i = static_cast<std::size_t>(state);
  return i < std::size(kStateNames) ? kStateNames[i] : "created";
}

std::optional<RunState> parse_run_state(std::string_view name) {
  return parse_named<RunState>(kStateNames, name);
}

const char* run_failure_kind_name(RunFailureKind kind) {
  auto i = static_cast<std::size_t>(kind);
  return i < std::size(kFailureKindNames) ? kFailureKindNames[i] : "infrastructure";
}

std::optional<RunFailureKind> parse_run_failure_kind(std::string_view name) {
  return parse_named<RunFailureKind>(kFailureKindNames, name);
}

OrderedJson RunResult::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["run_id"] = run_id;
  j["attempt_id"] = attempt_id;
  j["lease_epoch"] = lease_epoch;
  j["state"] = run_state_name(state);
  j["started_at_unix_ms"] = started_at_unix_ms;
  j["finished_at_unix_ms"] = finished_at_unix_ms;
  if (exit_code) j["exit_code"] = *exit_code;
  if (failure) j["failure"] = failure_json(*failure);
  if (output) j["output"] = output_json(*output);
  if (value) j["value"] = *value;
  if (metrics) j["metrics"] = *metrics;
  OrderedJson arts = OrderedJson::array();
  for (const auto& a : artifacts) arts.push_back(artifact_json(a));
  j["artifacts"] = std::move(arts);
  if (event_stream_ref) j["event_stream_ref"] = *event_stream_ref;
  OrderedJson warns = OrderedJson::array();
  for (const auto& w : warnings) warns.push_back(w);
  j["warnings"] = std::move(warns);
  return j;
}

RunResult RunResult::from_json(const OrderedJson& j) {
  require_object(j, "a RunResult");
  RunResult r;
  r.run_id = req_string(j, "run_id");
  r.attempt_id = req_string(j, "attempt_id");
  r.lease_epoch = unsigned_or(j, "lease_epoch", 0);
  r.state = as_enum(require(j, "state"), "state", parse_run_state);
  r.started_at_unix_ms = req_unsigned(j, "started_at_unix_ms");
  r.finished_at_unix_ms = req_unsigned(j, "finished_at_unix_ms");
  if (const OrderedJson* e = find(j, "exit_code"); e && !e->is_null()) {
    r.exit_code = static_cast<std::int32_t>(as_signed(*e, "exit_code",
                                                      std::numeric_limits<std::int32_t>::min(),
                                                      std::numeric_limits<std::int32_t>::max()));
  }
  if (const OrderedJson* f = find(j, "failure"); f && !f->is_null()) {
    r.failure = nested(*f, "failure", read_failure);
  }
  if (const OrderedJson* o = find(j, "output"); o && !o->is_null()) {
    r.output = nested(*o, "output", read_output);
  }
  // Any JSON, a null included: present means present.
  if (const OrderedJson* v = find(j, "value")) r.value = *v;
  if (const OrderedJson* m = find(j, "metrics"); m && !m->is_null()) {
    if (!m->is_object()) wrong_type("metrics", "a JSON object");
    r.metrics = *m;
  }
  r.artifacts = records_or_empty(j, "artifacts", read_artifact);
  r.event_stream_ref = opt_string(j, "event_stream_ref");
  r.warnings = strings_or_empty(j, "warnings");
  return r;
}

OrderedJson DelegatedRunOutput::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["result"] = result.to_json();
  return j;
}

DelegatedRunOutput DelegatedRunOutput::from_json(const OrderedJson& j) {
  require_object(j, "a DelegatedRunOutput");
  return {nested(require(j, "result"), "result", RunResult::from_json)};
}

}  // namespace drovar
