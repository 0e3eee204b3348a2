// What the driver loop and every task run share for one run.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "job_control/job_token.h"
#include "mesh/mesh.h"
#include "mesh_ext/ask.h"
#include "observe/observer.h"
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
  // How often a waiting Execute ask checks that its slot still lives; never a
  // bound on the task itself.
  std::chrono::milliseconds execute_ask_limit = kExecuteAskLimit;
  std::string job_id;  // the job id Runs are filed under
  PlanSource plan;
  // When set, the loop runs exactly these tasks, in order, instead of
  // starting the plan (check mode has already emitted and limited them).
  std::optional<std::vector<TaskExpr>> tasks;
  std::shared_ptr<ResultStreamWriter> results;  // the stdout result stream
  // Null when observation is off: nothing is formatted and no lock is taken.
  std::shared_ptr<Observer> observer;
};

}  // namespace drovar
