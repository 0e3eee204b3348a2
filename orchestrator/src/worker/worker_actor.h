// A worker slot: one actor in the mesh plus the plan host that belongs to it
// alone. It answers Execute (run one task as one Run, or answer from its
// idempotency cache) and Shutdown (stop the plan host, running teardown_worker).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/cancel_token.h"
#include "executor/plan_host_client.h"
#include "mesh/mesh.h"
#include "process/run_spec.h"
#include "worker/idempotency_cache.h"
#include "worker/slot_identity.h"
#include "worker/worker_messages.h"

namespace drovar {

// What every slot of a process needs to run tasks.
struct SlotSettings {
  PlanHostSettings plan_host;                     // interpreter, plan, its arguments, extra paths
  std::filesystem::path wardel_binary;            // resolved
  std::optional<SupervisorBootstrap> supervisor;  // put into every RunSpec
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
  boost::asio::awaitable<TaskResult> execute(const std::string& task_json,
                                             std::uint64_t lease_epoch);
  boost::asio::awaitable<void> shutdown();

  boost::asio::any_io_executor ex_;
  SlotCoordinates coordinates_;
  std::string worker_id_;
  SlotSettings settings_;
  CancelToken job_;
  std::function<void()> on_drained_;
  std::shared_ptr<PlanHostClient> host_;  // created by the start hook
  IdempotencyCache cache_;
  bool drained_ = false;
};

}  // namespace drovar
