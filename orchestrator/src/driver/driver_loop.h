// The driver loop: pulls tasks from the plan, keeps at most the effective cap
// of them in flight, writes each result to the result stream as it arrives,
// and returns the tally of this run's results once the plan is done and
// nothing is in flight (or the job was cancelled and every dispatched task has
// ended).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "driver/driver_context.h"
#include "plan/result_tally.h"
#include "plan/task.h"
#include "runtime/fleet.h"

namespace drovar {

// What the loop hands back. A result is counted in `tally` and then let go,
// so the loop's memory does not grow with the length of the plan; only with
// context->keep_results (check mode's small sample) are the results
// themselves kept, in arrival order.
struct DriverOutcome {
  ResultTally tally;
  std::vector<TaskResult> kept;
};

// Ids in context->done are not dispatched (each skip counted in the
// checkpoint, when there is one); every result is written to the result
// stream and then handed to context->sink_writer, when there is one, waiting
// while its queue is full. Throws the run's fatal error: a plan
// entry that is an error, a task run that ended with one ("task {id} failed:
// …"), a result the writer no longer takes ("sink enqueue: …"), or leases from
// a coordinator without a coordinated writer.
boost::asio::awaitable<DriverOutcome> run_driver_loop(std::shared_ptr<DriverContext> context);

// The driver loop over `fleet` (its node, slots, placement state and job
// token go into `context`), then the fleet's teardown, also after a failed
// loop, whose error is then the one thrown. The loop itself never tears the
// fleet down; this is the one place that does, for `run` and check mode.
boost::asio::awaitable<DriverOutcome> drive_fleet(Fleet fleet,
                                                  std::shared_ptr<DriverContext> context);

}  // namespace drovar
