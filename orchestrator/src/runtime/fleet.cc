#include "runtime/fleet.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "base/async_error.h"
#include "base/error.h"
#include "base/log.h"
#include "executor/plan_host_client.h"
#include "job_control/job_control_actor.h"
#include "messaging/ask.h"
#include "runtime/fleet_parts.h"
#include "worker/slot_identity.h"

namespace drovar {
namespace asio = boost::asio;

namespace {

constexpr log::Target kLog("tressel_drovar::runtime");

// Lets the last Shutdown replies reach the other ranks before this node leaves.
constexpr std::chrono::milliseconds kRemoteShutdownSettle{200};

// The torchrun driver's part of the teardown: every slot of another rank,
// found by name. Worker 0's names are this process's own slots.
std::vector<mesh::ActorRef> remote_slots(const Fleet& fleet) {
  std::vector<mesh::ActorRef> refs;
  for (std::uint64_t i = 0; i < fleet.expected_names.size(); ++i) {
    const std::string& name = fleet.expected_names[i];
    // Slot-major order: entry i belongs to worker i mod world_size.
    if (i % std::max<std::uint64_t>(fleet.world_size, 1) == 0) continue;
    try {
      refs.push_back(resolve_actor(*fleet.node, name));
    } catch (...) {
      kLog.warn("shutdown: resolve failed", {{"name", name}, {"error", current_error().render()}});
    }
  }
  return refs;
}

}  // namespace

namespace {

asio::awaitable<void> bring_up_local_fleet(asio::any_io_executor ex, const FleetConfig& config,
                                           Fleet& fleet) {
  JobToken job = fleet.job;
  std::uint64_t workers = std::max<std::uint64_t>(config.workers, 1);
  fleet.per_worker = std::max<std::uint64_t>(config.per_worker, 1);
  // Before this fleet makes scratch directories of its own, those of earlier
  // drovar processes that were killed are reclaimed.
  co_await sweep_dead_scratch();

  fleet.supervisor.emplace(start_run_supervisor(ex, "start embedded Drovar Supervisor"));
  fleet.node = with_context("build ActorSystem", [&] { return mesh::Node::standalone(ex); });

  std::uint64_t slot_count = workers * fleet.per_worker;
  fleet.scheduler = SlotScheduler::create(slot_count, 1);

  std::string control_name = job_control_name(0);
  mesh::ActorRef control = co_await with_context_async(
      "spawn job control " + control_name,
      fleet.node->spawn(control_name,
                        std::make_unique<JobControlActor>(job, fleet.scheduler, fleet.closing)));
  start_local_cancel_watcher(ex, fleet.node, job, 1, fleet.closing);

  SlotSettings settings = slot_settings(config, *fleet.supervisor);
  std::vector<WatchedSlot> watched;
  for (std::uint64_t s = 0; s < fleet.per_worker; ++s) {
    for (std::uint64_t w = 0; w < workers; ++w) {
      SlotHandle slot =
          co_await spawn_slot(ex, fleet.node, {w, s, workers, fleet.per_worker}, settings, job);
      fleet.slots.push_back(slot);
      watched.push_back({slot.ref.id, slot.flat});
    }
  }
  co_await register_local_slots(fleet.node, control, watched);
  kLog.debug("driver ready (local fleet)", {{"workers", workers},
                                            {"per_worker", fleet.per_worker},
                                            {"slots", fleet.slots.size()},
                                            {"capacity", fleet.scheduler->capacity()}});
}

}  // namespace

asio::awaitable<Fleet> start_local_fleet(asio::any_io_executor ex, FleetConfig config,
                                         JobToken job) {
  Fleet fleet;
  fleet.job = job;
  std::optional<Error> failure;
  try {
    co_await bring_up_local_fleet(ex, config, fleet);
  } catch (...) {
    failure = current_error();
  }
  if (failure) {
    // The slots already started own plan hosts and scratch directories; a
    // start that fails half-way takes them down rather than leaving them.
    co_await teardown_fleet(fleet, false);
    throw std::move(*failure);
  }
  co_return fleet;
}

asio::awaitable<void> teardown_fleet(Fleet& fleet, bool loop_succeeded) {
  fleet.closing.cancel();
  // After a fatal error the task runs still in flight are abandoned; cancelling
  // the job ends their Runs now instead of leaving processes to whoever exits
  // last. Other ranks hear of it through the re-broadcast below.
  if (!loop_succeeded) fleet.job.cancel();
  std::optional<Error> failure;
  if (fleet.node) {
    std::vector<mesh::ActorRef> slots;
    if (fleet.placement) {
      if (fleet.job.is_cancelled()) co_await broadcast_cancel(fleet.node, fleet.world_size);
      slots = remote_slots(fleet);
      for (const auto& slot : fleet.slots) {
        if (slot.flat % fleet.world_size == 0) slots.push_back(slot.ref);
      }
    } else {
      slots = refs_of(fleet.slots);
    }
    co_await shutdown_slots(fleet.node, slots);
    if (fleet.placement) {
      asio::steady_timer settle(co_await asio::this_coro::executor, kRemoteShutdownSettle);
      co_await settle.async_wait(asio::use_awaitable);
    }
    failure = co_await shutdown_node(fleet.node);
  }
  if (!loop_succeeded) failure.reset();  // the loop's own error is the one to report
  if (fleet.supervisor) {
    if (auto stop_failure = co_await stop_supervisor(*fleet.supervisor)) {
      kLog.warn(fleet.placement ? "failed to stop rank-local Drovar Supervisor"
                                : "failed to stop embedded Drovar Supervisor",
                {{"error", stop_failure->render()}});
    }
  }
  if (failure) throw *failure;
}

}  // namespace drovar
