// Turning the run supervisor's RunResult of a task Run into the task's
// TaskResult.
#pragma once

#include <cstdint>
#include <string>

#include "executor/run_id.h"
#include "executor/task_run_spec.h"
#include "plan/task.h"
#include "run/run_result.h"

namespace drovar {

// The error of a task Run whose relay client ended without printing a result.
inline constexpr const char* kRelayClientNoResult =
    "Drovar relay client ended without printing a result";

// Maps what the supervisor reported to the task's result. The relay client's
// printed TaskResult wins whatever the state says; otherwise the state decides.
// A completed Run whose printed result was cut at `max_result_bytes` or does
// not decode is the task's failure (execute, not retryable): reporting it as a
// success would lose the value. A Run whose relay client exited (by a signal
// or a non-zero status) without a readable result, or completed without
// printing anything or reporting a value, is an infra failure (retryable):
// the relay client is drovar's own, and the task's code never failed there.
// Every result carries the Run's identity (run id, attempt id, lease epoch).
TaskResult map_run_result(const RunResult& run, const std::string& task_id,
                          const std::string& worker_id, double slot_started_at,
                          std::uint64_t max_result_bytes = kDefaultMaxResultBytes);

// "task result of N bytes exceeds the output limit of M bytes"
std::string result_too_large_message(std::uint64_t bytes, std::uint64_t limit);

}  // namespace drovar
