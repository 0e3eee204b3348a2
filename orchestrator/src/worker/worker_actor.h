// A worker slot: one actor in the mesh plus the plan host that belongs to it
// alone. It answers Execute (run one task as one Run, or answer from its
// idempotency cache) and Shutdown (stop the plan host, running teardown_worker).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/cancel_token.h"
#include "executor/plan_host_client.h"
#include "executor/run_mapping.h"
#include "executor/slot_meter.h"
#include "mesh/mesh.h"
#include "run/run_spec.h"
#include "worker/idempotency_cache.h"
#include "worker/slot_identity.h"
#include "worker/worker_messages.h"

namespace drovar {

// What every slot of a process needs to run tasks.
// The user's bounds on one task, the same on every slot.
struct TaskLimits {
  // Longest a task may run before it ends as an execute failure; absent: none.
  std::optional<std::chrono::milliseconds> timeout;
  // The timeout as the user wrote it ("30m"), for the failure message.
  std::string timeout_text;
  // Most bytes the task's printed result may take.
  std::uint64_t max_result_bytes = kDefaultMaxResultBytes;
  // Most resident memory the slot's plan host and its descendants may hold
  // while a task runs; absent: no limit.
  std::optional<std::uint64_t> slot_memory_bytes;
};

// "task timed out after 30m"
std::string task_timed_out_message(const TaskLimits& limits);

struct SlotSettings {
  PlanHostSettings plan_host;                     // interpreter, plan, its arguments, extra paths
  std::filesystem::path wardel_binary;            // resolved
  std::optional<SupervisorBootstrap> supervisor;  // put into every RunSpec
  TaskLimits limits;
  JobFacts job;  // the job id Runs are filed under, and the workers' context
};

// The unknown-op failure text: `op` is shown quoted, with escapes.
std::string unknown_op_message(const std::string& op);

class WorkerActor : public mesh::Actor {
 public:
  // `on_drained` runs once the slot has answered Shutdown (a worker rank counts
  // its slots down with it).
  WorkerActor(boost::asio::any_io_executor ex, SlotCoordinates coordinates, std::string worker_id,
              SlotSettings settings, CancelToken job, std::function<void()> on_drained = {});

  boost::asio::awaitable<void> on_start(mesh::ActorContext& ctx) override;
  boost::asio::awaitable<mesh::Message> on_ask(mesh::ActorContext& ctx,
                                               mesh::Message request) override;

 private:
  // The task's result as the JSON text the slot replies with: encoded once,
  // and kept as it is in the idempotency cache.
  boost::asio::awaitable<std::string> execute(std::string task_json,
                                              std::uint64_t lease_epoch);
  boost::asio::awaitable<void> shutdown();

  boost::asio::any_io_executor ex_;
  SlotCoordinates coordinates_;
  std::string worker_id_;
  // The task's Run under the slot's time limit, when one is set: past it the
  // Run is cancelled, the plan host killed, and the result is the timeout.
  boost::asio::awaitable<TaskResult> execute_within_limit(TaskExpr task,
                                                          std::uint64_t lease_epoch,
                                                          std::string task_json);

  SlotSettings settings_;
  CancelToken job_;
  std::function<void()> on_drained_;
  std::shared_ptr<PlanHostClient> host_;  // created by the start hook
  // Measures every task's cost and holds the slot to its memory limit;
  // created by the start hook, null when metering is switched off.
  std::shared_ptr<SlotMeter> meter_;
  // The cost of the task execute() just ran; absent for an answer from the
  // cache or one the slot built without running anything.
  std::optional<TaskCost> last_cost_;
  IdempotencyCache cache_;
  bool drained_ = false;
};

}  // namespace drovar
