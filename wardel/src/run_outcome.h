// How a Run ended, turned into the RunResult's state, failure and exit code.
// Pure decisions: the I/O layer observes, these functions judge.
#pragma once

#include <optional>
#include <string>

#include "run/run_result.h"
#include "run/run_spec.h"

namespace drovar::wardel {

// How the workload's process ended once it ran.
struct ProcessEnd {
  std::optional<int> exit_code;  // set when it exited
  std::optional<int> signal;     // set when a signal killed it
};

// Why wardel itself stopped the workload, if it did.
enum class StopReason {
  kNone,       // it ended on its own
  kDeadline,   // runtime.timeout_ms expired
  kCancelled,  // SIGTERM/SIGINT to wardel, its parent died, or the Supervisor said cancel
};

struct WorkloadOutcome {
  StopReason stopped_by = StopReason::kNone;
  // The process could not be started; the text says why ("spawn {program}: ...").
  std::optional<std::string> spawn_error;
  // How the process ended; absent when it never started.
  std::optional<ProcessEnd> end;
};

// Sets `state`, `failure` and `exit_code` of `result` from `outcome`:
//   stopped for the deadline      → failed, deadline_exceeded
//   stopped for a cancellation    → cancelled, no failure record
//   could not start               → failed, spawn
//   exited 0                      → completed
//   exited N, or killed by signal → failed, process_exit
// None of these failures is retryable: running the same spec again would fail
// the same way. `exit_code` is whatever the process exited with, when it did.
void apply_outcome(const WorkloadOutcome& outcome, const RuntimeConfig& runtime, RunResult& result);

// The failed result for a RunSpec that cannot be run.
void apply_invalid_spec(const std::string& message, RunResult& result);

// wardel's exit status for a finished Run (see command_line.h).
int exit_status_for(RunState state);

// "SIGTERM" for 15, and so on; "signal N" when the number has no name.
std::string signal_name(int signal);

}  // namespace drovar::wardel
