// One dispatched task, from placement to its one TaskResult: place it on a
// slot, ask the slot to execute it, retry failed asks on the same slot only
// (a slot that may still be running the task is never bypassed), and check
// that the result belongs to this dispatch.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "mesh/mesh.h"
#include "messaging/ask.h"
#include "observe/observer.h"
#include "plan/task.h"
#include "runtime/fleet.h"
#include "scheduler/slot_scheduler.h"
#include "run_backend/run_backend.h"

namespace drovar {

// Infrastructure retries of a failed ask when nothing else is asked for.
inline constexpr std::uint32_t kDefaultInfraRetries = 2;

// What every task run of one driver shares, fixed before the first dispatch.
struct TaskRunParts {
  std::shared_ptr<mesh::Node> node;
  std::vector<SlotHandle> slots;  // the worker pool, flat-index order
  std::shared_ptr<SlotScheduler> scheduler;
  std::shared_ptr<RunBackend> backend;  // where each Run's lease comes from
  std::shared_ptr<Observer> observer;   // null when observation is off
  std::uint32_t retries = kDefaultInfraRetries;
  // How often a waiting Execute ask checks that its slot still lives; never a
  // bound on the task itself.
  std::chrono::milliseconds execute_ask_limit = kExecuteAskLimit;
};

// The parts for task runs on `fleet`'s slots, with the default ask limit.
inline TaskRunParts task_run_parts(const Fleet& fleet, std::shared_ptr<RunBackend> backend,
                                   std::shared_ptr<Observer> observer, std::uint32_t retries) {
  return TaskRunParts{fleet.node,         fleet.slots, fleet.scheduler, std::move(backend),
                      std::move(observer), retries};
}

// The failure text for a result whose Run identity does not match the
// dispatch.
std::string invalid_identity_message(const TaskResult& returned, const std::string& expected_run_id,
                                     std::uint64_t expected_epoch);

// What a dispatch expects of its result's Run identity, and what its
// results are completed with.
struct Dispatch {
  std::string task_id;
  std::string run_id;
  std::uint64_t lease_epoch;
  double started_at;  // seconds since the Unix epoch
};

// A slot's result text, decoded once (its value only as far as `reading`
// asks) and completed: the retries it took (`attempt`), the slot's label
// when it names no worker, and its Run identity checked against `d` (a
// mismatch becomes an infra failure). Keeps the text it came as when none of
// that changed it, so it is written on as it came. Throws Error ("decode
// result: …") for text that is not a result.
TaskResult accept_result(const Dispatch& d, std::string text, std::uint32_t attempt,
                         std::size_t slot, ValueReading reading);

// A task another driver sharing the control root holds the Run of: handed
// back whole, to be dispatched again should its Run come back to this driver.
struct SetAside {
  TaskExpr task;
};
// A task another driver sharing the control root has committed: settled, with
// nothing to write here.
struct SettledElsewhere {};

// How one dispatch ended: its result, or why the task did not run here.
using TaskRunEnd = std::variant<TaskResult, SetAside, SettledElsewhere>;

// Takes the Run's lease first (from context->backend) and runs under the
// lease's token, so a lease lost mid-task ends the dispatch as cancelled. A
// Run held or committed by another driver ends the dispatch at once, before
// any slot is taken. Otherwise always one TaskResult for an ask-level outcome
// (success, task failure, infra failure after retries, quarantine,
// cancellation); throws Error only for the conditions that end the whole run
// (a lease the backend refuses, "encode task: …", "decode result: …",
// "worker index {slot} out of range").
boost::asio::awaitable<TaskRunEnd> run_task(std::shared_ptr<const TaskRunParts> context,
                                            TaskExpr task);

}  // namespace drovar
