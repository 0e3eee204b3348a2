// What the driver loop and every task run share for one run.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/blocking_pool.h"
#include "checkpoint/checkpoint_state.h"
#include "job_control/job_token.h"
#include "mesh/mesh.h"
#include "mesh_ext/ask.h"
#include "observe/observer.h"
#include "plan/plan_stream.h"
#include "plan/result_stream.h"
#include "runtime/fleet.h"
#include "scheduler/slot_scheduler.h"
#include "sink_writer/done_set.h"
#include "sink_writer/lease_source.h"
#include "sink_writer/result_submitter.h"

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
  // Whether the loop hands back every result as well as their tally: only
  // for a small sample, as each kept result costs memory until the loop ends.
  bool keep_results = false;
  // Null when observation is off: nothing is formatted and no lock is taken.
  std::shared_ptr<Observer> observer;
  // Where each dispatch gets its Run lease and the token it runs under: the
  // Run coordinator with a sink; null means epoch 1 under the job token.
  std::shared_ptr<LeaseSource> leases;
  // Every result, once printed, goes here to be made durable; null without a
  // sink.
  std::shared_ptr<ResultSubmitter> sink_writer;
  // Ids not to dispatch, seeded by resume and reconciliation and shared with
  // the sink writer; null: the loop keeps its own.
  std::shared_ptr<DoneSet> done;
  // Progress counters with a sink (skips and dispatches are counted here);
  // their file is written on `pool`, which is then set too.
  std::shared_ptr<CheckpointState> checkpoint;
  BlockingPool* pool = nullptr;
};

}  // namespace drovar
