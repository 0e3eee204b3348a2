// The driver loop: pulls tasks from the plan, keeps at most the effective cap
// of them in flight, writes each result to the result stream as it arrives,
// and returns the tally of this run's results once the plan is done and
// nothing is in flight (or the job was cancelled and every dispatched task has
// ended).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "driver/task_run.h"
#include "job_control/job_token.h"
#include "plan/plan_stream.h"
#include "plan/result_stream.h"
#include "plan/result_tally.h"
#include "plan/task.h"

namespace drovar {

// Where the loop's tasks come from: the plan, which the loop starts, or a
// list emitted and limited beforehand (check mode), run exactly, in order.
using TaskOrigin = std::variant<PlanSource, std::vector<TaskExpr>>;

// Everything the loop works with, given whole before it starts.
struct DriverParts {
  // The fleet's slots, the Run backend and the observer, shared by every
  // task run.
  std::shared_ptr<const TaskRunParts> runs;
  JobToken job;  // once cancelled, no new task is dispatched
  TaskOrigin tasks;
  std::shared_ptr<ResultStreamWriter> results;  // the stdout result stream
  std::uint64_t inflight_cap = 1;
  // Whether the loop hands back every result as well as their tally: only
  // for a small sample, as each kept result costs memory until the loop ends.
  bool keep_results = false;
};

// What the loop hands back. A result is counted in `tally` and then let go,
// so the loop's memory does not grow with the length of the plan; only with
// keep_results (check mode's small sample) are the results themselves kept,
// in arrival order.
struct DriverOutcome {
  ResultTally tally;
  std::vector<TaskResult> kept;
};

// Only tasks the backend lets claim are dispatched; every result is written
// to the result stream and then submitted to the backend, waiting while it is
// behind. A task whose Run another driver committed is settled with nothing
// written; one whose Run another driver holds is set aside, and once the plan
// is done and nothing runs the loop waits for the backend to settle those
// (settle_set_aside), dispatching again the ones that came back. Throws the run's fatal error: a plan entry that is an error, a task
// run that ended with one ("task {id} failed: …"), or a result the backend no
// longer takes ("sink enqueue: …"). Never tears the fleet down: its owner
// does (see with_fleet in runtime/fleet.h).
boost::asio::awaitable<DriverOutcome> run_driver_loop(DriverParts parts);

}  // namespace drovar
