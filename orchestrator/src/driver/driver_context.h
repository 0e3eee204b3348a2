// What the driver loop and every task run share for one run.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "job_control/job_token.h"
#include "mesh/mesh.h"
#include "mesh_ext/ask.h"
#include "plan/plan_stream.h"
#include "plan/result_stream.h"
#include "runtime/fleet.h"
#include "scheduler/slot_scheduler.h"

namespace drovar {

struct DriverContext {
  std::shared_ptr<mesh::Node> node;
  std::vector<SlotHandle> slots;  // the worker pool, flat-index order; fixed once the loop runs
  std::shared_ptr<SlotScheduler> scheduler;
  JobToken job;
  std::uint64_t inflight_cap = 1;
  std::uint32_t retries = 2;
  // How long one Execute ask may take before it counts as failed.
  std::chrono::milliseconds execute_ask_limit = kExecuteAskLimit;
  std::string job_id;  // the job id Runs are filed under
  PlanSource plan;
  std::shared_ptr<ResultStreamWriter> results;  // the stdout result stream
};

}  // namespace drovar
