// Bringing a process's worker fleet up and down: the embedded Supervisor, the
// mesh node, the job-control actor, the slots in slot-list order and their
// death watch, and the reverse on the way out.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "job_control/job_token.h"
#include "mesh/mesh.h"
#include "runtime/torchrun_placement.h"
#include "scheduler/slot_scheduler.h"
#include "supervisor/supervisor.h"
#include "worker/worker_actor.h"

namespace drovar {

// One entry of the slot list the driver places tasks on.
struct SlotHandle {
  mesh::ActorRef ref;
  std::uint64_t flat = 0;
};

// Where this process's own Runs publish their Attempts: the run's control
// store. A Run that ends while this process dies then leaves its result there,
// for the next start to commit instead of running the task again.
struct AttemptRegistry {
  std::string uri;  // "tcp://IP:PORT"
  std::string token;
  std::uint64_t ttl_ms = 0;  // the lease TTL: an Attempt lives as long as a lease
};

struct FleetConfig {
  std::uint64_t workers = 1;     // logical workers; at least one slot's worth is always started
  std::uint64_t per_worker = 1;  // slots per worker, at least 1
  PlanHostSettings plan_host;
  std::filesystem::path wardel_binary;  // as configured; resolved beside drovar when bare
  TaskLimits limits;
  JobFacts job;
  // Only on the rank that keeps the store; other ranks' Runs publish nothing.
  std::optional<AttemptRegistry> attempt_registry;
};

struct Fleet {
  std::shared_ptr<mesh::Node> node;
  std::vector<SlotHandle> slots;  // flat-index order
  std::shared_ptr<SlotScheduler> scheduler;
  JobToken job;
  std::optional<SupervisorHandle> supervisor;
  // Cancelled when the fleet is taken down on purpose: ends the cancel
  // watcher and tells the job-control actor that stopping slots are expected.
  CancelToken closing;
  std::uint64_t world_size = 1;
  std::uint64_t per_worker = 1;
  // Torchrun driver only: where this rank sits, and every slot name of the
  // job in slot-list order (the remote ones are shut down by name).
  std::optional<TorchrunPlacement> placement;
  std::vector<std::string> expected_names;
};

// Brings up a local fleet of workers × per_worker slots (one worker when
// `workers` is 0: a fleet without slots could never run a task).
boost::asio::awaitable<Fleet> start_local_fleet(boost::asio::any_io_executor ex, FleetConfig config,
                                                JobToken job);

// Rank 0 of a torchrun job: listens for the other ranks on the mesh port,
// hosts worker 0's slots, and waits up to two minutes until every rank's slots
// are known ("timed out waiting for workers: missing [...]" otherwise).
boost::asio::awaitable<Fleet> start_torchrun_driver(boost::asio::any_io_executor ex,
                                                    FleetConfig config, TorchrunPlacement placement,
                                                    JobToken job);

// A rank other than 0: joins the driver's mesh, hosts this rank's slots and
// serves them until the driver has shut every one down. Ctrl-C or SIGTERM to
// this rank cancels the whole job, as on the driver. When the driver goes away
// first (its node left the mesh or could not be reached again), the rank
// cancels its Runs, stops its slots and fails with an error naming the driver.
boost::asio::awaitable<void> run_worker_rank(boost::asio::any_io_executor ex, FleetConfig config,
                                             TorchrunPlacement placement, JobToken job);

// Every slot of the job is told to shut down (so each plan host runs
// teardown_worker and exits): the local ones directly, a torchrun driver's
// remote ones by name; then the node goes down and the Supervisor is stopped.
// A torchrun driver whose job was cancelled first re-broadcasts the cancel to
// every rank. After a failed loop the job is cancelled first, so abandoned
// Runs end too, on every rank. A failed node shutdown after a successful loop
// is the error "shutdown: {error}".
boost::asio::awaitable<void> teardown_fleet(Fleet& fleet, bool loop_succeeded);

// Owns a started fleet for as long as `work` runs over it, then tears it down
// (teardown_fleet), also after `work` failed, whose error is then the one
// thrown. Whoever starts a fleet hands it here, so that nothing else ever
// takes a fleet down. `work` is called once; what it returns is awaited while
// the fleet is still up.
template <typename T>
boost::asio::awaitable<T> with_fleet(Fleet fleet,
                                     std::function<boost::asio::awaitable<T>(const Fleet&)> work) {
  std::optional<T> outcome;
  std::optional<Error> failure;
  try {
    outcome.emplace(co_await work(fleet));
  } catch (...) {
    failure = current_error();
  }
  co_await teardown_fleet(fleet, !failure);
  if (failure) throw std::move(*failure);
  co_return std::move(*outcome);
}

}  // namespace drovar
