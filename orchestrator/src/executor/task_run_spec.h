// How a slot describes one task Run to the run supervisor: the relay client
// as the program, the task's Run id and lease epoch, and the slot's settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "plan/task.h"
#include "run/run_spec.h"

namespace drovar {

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

}  // namespace drovar
