// One task as one Run: the slot writes the task to a relay task file and a
// RunSpec whose program is the relay client, runs the supervisor on it, and
// maps the supervisor's RunResult to the task's result.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/blocking_pool.h"
#include "base/cancel_token.h"
#include "executor/run_mapping.h"
#include "plan/task.h"

namespace drovar {

struct SlotRunContext {
  SlotRunSettings slot;
  std::filesystem::path wardel_binary;  // resolved
  std::filesystem::path scratch_dir;    // the slot's; Runs are staged under "runs" inside it
  CancelToken job;                      // cancelling it terminates the Run in flight
  std::string job_id = "local";         // the job id Runs are filed under
};

// The pool on which a process's Runs make and remove their files, off the
// runtime's threads: one per process while anyone holds it. Every slot holds
// it for as long as it lives, so its threads outlive every Run and end (with
// the last slot) before the runtime does.
std::shared_ptr<BlockingPool> run_file_pool();

// Parameters are taken by value: the coroutine may outlive the caller's
// temporaries. Always yields a TaskResult: a task that cannot be encoded is an execute
// failure; preparation and supervisor trouble are retryable infra failures
// carrying the whole error chain as traceback; a cancelled job gives the
// cancelled result.
// `task_json`, when given, is the task's compact JSON text as the driver
// encoded it (the slot has it already); otherwise the task is encoded here.
boost::asio::awaitable<TaskResult> execute_task_run(boost::asio::any_io_executor ex,
                                                    SlotRunContext context, TaskExpr task,
                                                    std::uint64_t lease_epoch,
                                                    std::string task_json = {});

}  // namespace drovar
