// The pure parts of running a task as a Run: naming the Run, describing it to
// the run supervisor, and turning the supervisor's RunResult into a TaskResult.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plan/task.h"
#include "process/run_result.h"
#include "process/run_spec.h"

namespace drovar {

// Keeps ASCII letters, digits, "-", "." and "_"; every other byte becomes "~"
// and two lower-case hex digits ("a/b" → "a~2fb"), so any id is one path segment.
std::string escape_run_id_part(std::string_view text);

// "drovar-{job}-{task}" with both parts escaped.
std::string task_run_id(std::string_view job_id, std::string_view task_id);

// The default limit on one task's printed result: 1 MiB.
inline constexpr std::uint64_t kDefaultMaxResultBytes = 1048576;

// What a slot contributes to every task Run it starts.
struct SlotRunSettings {
  std::string worker_id;
  std::string python = "python3";
  std::string relay_endpoint;
  std::string relay_token;
  std::optional<SupervisorBootstrap> supervisor;
  // The most a Run may print as its result (the captured stdout's limit).
  std::uint64_t max_result_bytes = kDefaultMaxResultBytes;
};

// The RunSpec of one task Run: the relay client as the program, its output
// captured, every other setting at its default.
RunSpec build_task_run_spec(const std::string& job_id, const TaskExpr& task,
                            std::uint64_t lease_epoch, const SlotRunSettings& slot,
                            const std::string& relay_client_script,
                            const std::string& task_file_path);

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
