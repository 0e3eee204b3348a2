// What the run supervisor reports about one Run: `run-result.json` holds a
// DelegatedRunOutput, {"result": RunResult}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace drovar {

enum class RunState {
  kCreated, kStarting, kRunning, kCheckpointing, kSuspended, kCancelling,
  kCompleted, kFailed, kCancelled,
};  // lower-case names in JSON

enum class RunFailureKind {
  kInvalidSpec, kUnsupported, kSpawn, kProcessExit, kWorkload, kDeadlineExceeded,
  kInfrastructure,
};  // "invalid_spec", "unsupported", "spawn", "process_exit", "workload",
    // "deadline_exceeded", "infrastructure"

const char* run_state_name(RunState state);
std::optional<RunState> parse_run_state(std::string_view name);
const char* run_failure_kind_name(RunFailureKind kind);
std::optional<RunFailureKind> parse_run_failure_kind(std::string_view name);

struct RunFailure {
  RunFailureKind kind = RunFailureKind::kInfrastructure;
  std::string message;
  bool retryable = false;
  bool operator==(const RunFailure&) const = default;
};

struct ProcessOutput {
  std::string stdout_text;  // key "stdout"
  std::string stderr_text;  // key "stderr"
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  // Every byte standard output carried, kept or dropped; given when it was
  // truncated, so a reader can say how far over the limit it went.
  std::optional<std::uint64_t> stdout_bytes;  // key "stdout_bytes"
  bool operator==(const ProcessOutput&) const = default;
};

struct ArtifactRef {
  std::string name;
  std::string uri;
  std::string media_type;
  std::string digest;
  bool operator==(const ArtifactRef&) const = default;
};

// 14 fields in this order; optional ones are left out when absent, the two
// lists are always written.
struct RunResult {
  std::string run_id;
  std::string attempt_id;
  std::uint64_t lease_epoch = 0;
  RunState state = RunState::kCreated;
  std::uint64_t started_at_unix_ms = 0;
  std::uint64_t finished_at_unix_ms = 0;
  std::optional<std::int32_t> exit_code;
  std::optional<RunFailure> failure;
  std::optional<ProcessOutput> output;
  std::optional<OrderedJson> value;
  std::optional<OrderedJson> metrics;  // a JSON object
  std::vector<ArtifactRef> artifacts;
  std::optional<std::string> event_stream_ref;
  std::vector<std::string> warnings;

  OrderedJson to_json() const;
  // Requires run_id, attempt_id, state and both times; everything else may be
  // absent. Unknown keys are ignored. Throws Error.
  static RunResult from_json(const OrderedJson& j);
  bool operator==(const RunResult&) const = default;
};

struct DelegatedRunOutput {
  RunResult result;

  OrderedJson to_json() const;
  static DelegatedRunOutput from_json(const OrderedJson& j);
  bool operator==(const DelegatedRunOutput&) const = default;
};

}  // namespace drovar
