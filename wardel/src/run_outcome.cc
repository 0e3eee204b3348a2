#include "wardel/src/run_outcome.h"

#include <string.h>

#include "wardel/src/command_line.h"

namespace drovar::wardel {
namespace {

RunFailure failure(RunFailureKind kind, std::string message) {
  return RunFailure{kind, std::move(message), /*retryable=*/false};
}

}  // namespace

void apply_outcome(const WorkloadOutcome& outcome, const RuntimeConfig& runtime,
                   RunResult& result) {
  result.exit_code.reset();
  result.failure.reset();
  if (outcome.end && outcome.end->exit_code) result.exit_code = *outcome.end->exit_code;

  if (outcome.stopped_by == StopReason::kDeadline) {
    result.state = RunState::kFailed;
    result.failure = failure(
        RunFailureKind::kDeadlineExceeded,
        "Run exceeded its deadline of " + std::to_string(runtime.timeout_ms.value_or(0)) + " ms");
  } else if (outcome.stopped_by == StopReason::kCancelled) {
    result.state = RunState::kCancelled;
  } else if (outcome.spawn_error) {
    result.state = RunState::kFailed;
    result.failure = failure(RunFailureKind::kSpawn, *outcome.spawn_error);
  } else if (!outcome.end) {
    // Nothing ran and nothing stopped it: the I/O layer lost track of the
    // process. Reported rather than guessed as a success.
    result.state = RunState::kFailed;
    result.failure = RunFailure{RunFailureKind::kInfrastructure,
                                "the Run's process ended without an exit status", true};
  } else if (outcome.end->signal) {
    result.state = RunState::kFailed;
    int sig = *outcome.end->signal;
    result.failure =
        failure(RunFailureKind::kProcessExit,
                "process killed by signal " + std::to_string(sig) + " (" + signal_name(sig) + ")");
  } else if (outcome.end->exit_code.value_or(-1) == 0) {
    result.state = RunState::kCompleted;
  } else {
    result.state = RunState::kFailed;
    result.failure = failure(
        RunFailureKind::kProcessExit,
        "process exited with status " + std::to_string(outcome.end->exit_code.value_or(-1)));
  }
}

void apply_invalid_spec(const std::string& message, RunResult& result) {
  result.state = RunState::kFailed;
  result.exit_code.reset();
  result.failure = failure(RunFailureKind::kInvalidSpec, message);
}

int exit_status_for(RunState state) {
  switch (state) {
    case RunState::kCompleted: return kExitCompleted;
    case RunState::kCancelled: return kExitCancelled;
    default: return kExitFailed;
  }
}

std::string signal_name(int signal) {
  const char* abbrev = ::sigabbrev_np(signal);
  if (abbrev == nullptr) return "signal " + std::to_string(signal);
  return std::string("SIG") + abbrev;
}

}  // namespace drovar::wardel
