// The two torchrun roles: rank 0 drives and hosts worker 0's slots; every
// other rank hosts its own slots until the driver shuts them down.
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "base/async_error.h"
#include "base/backoff.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "executor/plan_host_client.h"
#include "job_control/job_control_actor.h"
#include "mesh/tasks.h"
#include "messaging/ask.h"
#include "runtime/fleet.h"
#include "runtime/fleet_parts.h"
#include "runtime/slot_resolution.h"
#include "worker/slot_identity.h"

namespace drovar {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr log::Target kLog("tressel_drovar::runtime");

// A worker rank may start before the driver listens; it tries to join soon
// after, then every quarter second, for as long as it always did.
constexpr std::chrono::milliseconds kJoinDeadline = 15s;
constexpr std::chrono::milliseconds kFirstJoinPause = 10ms;
constexpr std::chrono::milliseconds kJoinPause = 250ms;
constexpr std::chrono::milliseconds kResolveDeadline = 120s;

// A seed written "[v6]:port" needs a listener that takes IPv6 too.
std::string listen_address(const TorchrunPlacement& placement, std::uint16_t port) {
  bool v6 = !placement.seed.empty() && placement.seed.front() == '[';
  return (v6 ? "[::]:" : "0.0.0.0:") + std::to_string(port);
}

// Counts a worker rank's slots down as each answers Shutdown; `all_down` is
// cancelled by the count-down that reaches zero.
struct LiveSlotLatch {
  explicit LiveSlotLatch(std::uint64_t count)
      : remaining(std::make_shared<std::atomic<std::uint64_t>>(count)) {}
  std::function<void()> count_down() const {
    return [remaining = remaining, all_down = all_down] {
      if (remaining->fetch_sub(1) == 1) all_down.cancel();
    };
  }
  std::shared_ptr<std::atomic<std::uint64_t>> remaining;
  CancelToken all_down;
};

asio::awaitable<std::shared_ptr<mesh::Node>> join_driver(asio::any_io_executor ex,
                                                         TorchrunPlacement placement,
                                                         JobToken job) {
  std::string last_error;
  auto give_up_at = std::chrono::steady_clock::now() + kJoinDeadline;
  for (unsigned attempt = 1;; ++attempt) {
    std::optional<std::shared_ptr<mesh::Node>> node;
    try {
      node = co_await mesh::Node::listen(ex, listen_address(placement, 0), placement.seed);
    } catch (...) {
      last_error = current_error().render();
    }
    if (node) {
      kLog.debug("joined Mesh cluster", {{"attempt", attempt}, {"seed", placement.seed}});
      co_return *node;
    }
    kLog.debug("waiting for driver Mesh seed", {{"attempt", attempt}, {"error", last_error}});
    if (std::chrono::steady_clock::now() >= give_up_at) break;
    if (co_await mesh::pause_unless_stopped(retry_pause(attempt, kFirstJoinPause, kJoinPause),
                                            job)) {
      throw Error("interrupted while joining Mesh at " + placement.seed);
    }
  }
  throw Error("failed to join Mesh at " + placement.seed + ": " + last_error);
}

}  // namespace

asio::awaitable<Fleet> start_torchrun_driver(asio::any_io_executor ex, FleetConfig config,
                                             TorchrunPlacement placement, JobToken job) {
  Fleet fleet;
  fleet.job = job;
  fleet.world_size = placement.world_size;
  fleet.per_worker = std::max<std::uint64_t>(config.per_worker, 1);
  co_await sweep_dead_scratch();

  fleet.supervisor.emplace(start_run_supervisor(ex, "start rank-local Drovar Supervisor"));
  fleet.node = co_await with_context_async(
      "build driver ActorSystem",
      mesh::Node::listen(ex, listen_address(placement, placement.mesh_port), std::nullopt));
  kLog.debug("driver Mesh listening (peers join via MASTER_ADDR seed)",
             {{"advertised", placement.seed}, {"bound", fleet.node->bound_address()}});

  fleet.expected_names = expected_slot_names(fleet.world_size, fleet.per_worker);
  fleet.scheduler = SlotScheduler::create(fleet.expected_names.size(), 1);

  std::string control_name = job_control_name(0);
  mesh::ActorRef control = co_await with_context_async(
      "spawn job control " + control_name,
      fleet.node->spawn(control_name,
                        std::make_unique<JobControlActor>(job, fleet.scheduler, fleet.closing)));

  SlotSettings settings = slot_settings(config, *fleet.supervisor);
  std::vector<WatchedSlot> watched;
  for (std::uint64_t s = 0; s < fleet.per_worker; ++s) {
    SlotHandle slot = co_await spawn_slot(
        ex, fleet.node, {0, s, fleet.world_size, fleet.per_worker}, settings, job);
    watched.push_back({slot.ref.id, slot.flat});
  }
  co_await register_local_slots(fleet.node, control, watched);

  fleet.slots =
      co_await resolve_expected_slots(fleet.node, fleet.expected_names, kResolveDeadline, job);
  fleet.placement = placement;
  start_local_cancel_watcher(ex, fleet.node, job, fleet.world_size, fleet.closing);
  kLog.debug("driver ready (torchrun)", {{"world_size", fleet.world_size},
                                         {"per_worker", fleet.per_worker},
                                         {"slots", fleet.slots.size()},
                                         {"capacity", fleet.scheduler->capacity()}});
  co_return fleet;
}

asio::awaitable<void> run_worker_rank(asio::any_io_executor ex, FleetConfig config,
                                      TorchrunPlacement placement, JobToken job) {
  std::uint64_t per_worker = std::max<std::uint64_t>(config.per_worker, 1);
  co_await sweep_dead_scratch();
  SupervisorHandle supervisor = start_run_supervisor(ex, "start worker-local Drovar Supervisor");

  std::optional<Error> failure;
  std::shared_ptr<mesh::Node> node;
  std::vector<SlotHandle> slots;
  CancelToken driver_lost;
  LiveSlotLatch latch(per_worker);
  // The rank's own token: the driver's cancel broadcast cancels only this one.
  // Ctrl-C or SIGTERM to this process cancels `job` and so this too, and is
  // passed on to every rank: a rank whose Runs all end as cancelled while
  // the driver keeps sending it tasks would only turn the rest of the job
  // into cancelled results.
  JobToken rank_job = job.child();
  CancelToken stop_watch;
  try {
    node = co_await join_driver(ex, placement, job);
    // The driver is the member this rank joined through; it is known by the
    // seed address from then on.
    node->on_member_lost([seed = placement.seed, driver_lost](const std::string& address) {
      if (address == seed) driver_lost.cancel();
    });

    std::string control_name = job_control_name(placement.rank);
    co_await with_context_async(
        "spawn job control " + control_name,
        node->spawn(control_name, std::make_unique<JobControlActor>(rank_job, nullptr)));

    SlotSettings settings = slot_settings(config, supervisor);
    for (std::uint64_t s = 0; s < per_worker; ++s) {
      slots.push_back(co_await spawn_slot(ex, node,
                                          {placement.rank, s, placement.world_size, per_worker},
                                          settings, rank_job, latch.count_down()));
    }
    start_local_cancel_watcher(ex, node, job, placement.world_size, stop_watch);
  } catch (...) {
    failure = current_error();
  }

  bool orderly = false;
  if (!failure) {
    // No time limit: the driver decides when this rank is done. Only the
    // driver's disappearance ends the wait otherwise.
    auto ended = co_await (latch.all_down.wait() || driver_lost.wait());
    orderly = ended.index() == 0;
    if (orderly) {
      kLog.debug("all worker slots shutdown", {{"rank", placement.rank}});
      // The last Shutdown reply is still on its way to the driver.
      asio::steady_timer settle(ex, 100ms);
      co_await settle.async_wait(asio::use_awaitable);
    } else {
      failure = Error("lost the driver (rank 0) at " + placement.seed +
                      ": it left before shutting this rank down; stopped this rank's slots");
    }
  }
  stop_watch.cancel();
  if (!orderly && node) {
    // Nobody will send Shutdown any more: end the Runs, then stop the plan
    // hosts the way the driver would have.
    rank_job.cancel();
    co_await shutdown_slots(node, refs_of(slots));
  }
  if (node) {
    if (auto shutdown_failure = co_await shutdown_node(node); shutdown_failure && !failure) {
      failure = std::move(shutdown_failure);
    }
  }
  if (auto stop_failure = co_await stop_supervisor(supervisor); stop_failure && !failure) {
    failure = std::move(stop_failure);
  }
  if (failure) throw std::move(*failure);
}

}  // namespace drovar
