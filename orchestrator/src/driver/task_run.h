// One dispatched task, from placement to its one TaskResult: place it on a
// slot, ask the slot to execute it, retry failed asks on the same slot only
// (a slot that may still be running the task is never bypassed), and check
// that the result belongs to this dispatch.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "driver/driver_context.h"
#include "plan/task.h"

namespace drovar {

// The failure text for a result whose Run identity does not match the
// dispatch.
std::string invalid_identity_message(const TaskResult& returned, const std::string& expected_run_id,
                                     std::uint64_t expected_epoch);

// Takes the Run's lease first (from context->leases; epoch 1 under the job
// token without one) and runs under the lease's token, so a lease lost
// mid-task ends the dispatch as cancelled. Always one TaskResult for an
// ask-level outcome (success, task failure, infra failure after retries,
// quarantine, cancellation); throws Error only for the conditions that end the
// whole run (a lease that is not granted, "encode task: …", "decode result:
// …", "worker index {slot} out of range").
boost::asio::awaitable<TaskResult> run_task(std::shared_ptr<DriverContext> context, TaskExpr task);

}  // namespace drovar
