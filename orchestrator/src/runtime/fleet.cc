#include "runtime/fleet.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_error.h"
#include "base/error.h"
#include "base/log.h"
#include "executor/wardel_run.h"
#include "job_control/job_control_actor.h"
#include "mesh_ext/ask.h"

namespace drovar {
namespace asio = boost::asio;

namespace {

constexpr log::Target kLog("tressel_drovar::runtime");

asio::awaitable<void> shutdown_slot(std::shared_ptr<mesh::Node> node, mesh::ActorRef slot) {
  std::optional<Error> failure;
  try {
    auto reply = co_await ask_with_limit(
        node, slot, {std::string(kWorkerCommandTag), pack(WorkerCommand(ShutdownCommand{}))},
        kShutdownAskLimit);
    (void)reply;
  } catch (...) {
    failure = current_error();
  }
  if (failure)
    kLog.warn("shutdown: slot did not answer", {{"name", slot.name}, {"error", failure->render()}});
}

// Shuts every slot down at once: each runs its plan's teardown_worker, which
// may take a while, so one after another would add those waits up.
asio::awaitable<void> shutdown_slots(std::shared_ptr<mesh::Node> node,
                                     const std::vector<SlotHandle>& slots) {
  auto ex = co_await asio::this_coro::executor;
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto done = std::make_shared<Done>(ex, std::max<std::size_t>(slots.size(), 1));
  for (const auto& slot : slots) {
    asio::co_spawn(asio::make_strand(ex), shutdown_slot(node, slot.ref),
                   [done](std::exception_ptr) { done->try_send(boost::system::error_code{}); });
  }
  for (std::size_t i = 0; i < slots.size(); ++i) co_await done->async_receive(asio::use_awaitable);
}

}  // namespace

asio::awaitable<Fleet> start_local_fleet(asio::any_io_executor ex, FleetConfig config,
                                         JobToken job) {
  Fleet fleet;
  fleet.job = job;
  std::uint64_t workers = std::max<std::uint64_t>(config.workers, 1);
  std::uint64_t per_worker = std::max<std::uint64_t>(config.per_worker, 1);

  fleet.supervisor.emplace(with_context("start embedded Drovar Supervisor", [&] {
    return SupervisorHandle::start(ex, SupervisorConfig{std::nullopt, 1});
  }));
  fleet.node = with_context("build ActorSystem", [&] { return mesh::Node::standalone(ex); });

  std::uint64_t slot_count = workers * per_worker;
  fleet.scheduler = SlotScheduler::create(slot_count, 1);

  std::string control_name = job_control_name(0);
  mesh::ActorRef control = co_await with_context_async(
      "spawn job control " + control_name,
      fleet.node->spawn(control_name,
                        std::make_unique<JobControlActor>(job, fleet.scheduler, fleet.closing)));
  start_local_cancel_watcher(ex, fleet.node, job, 1, fleet.closing);

  SlotSettings settings{config.plan_host, resolve_wardel_binary(config.wardel_binary),
                        fleet.supervisor->bootstrap()};
  std::vector<WatchedSlot> watched;
  for (std::uint64_t s = 0; s < per_worker; ++s) {
    for (std::uint64_t w = 0; w < workers; ++w) {
      SlotCoordinates coordinates{w, s, flat_slot_index(w, s, workers)};
      std::string name = slot_actor_name(w, s, per_worker);
      std::string worker_id = slot_worker_id(w, s, per_worker);
      auto actor = std::make_unique<WorkerActor>(ex, coordinates, worker_id, settings, job);
      mesh::ActorRef ref = co_await with_context_async("spawn supervised " + name,
                                                       fleet.node->spawn(name, std::move(actor)));
      kLog.debug("worker slot ready",
                 {{"name", name}, {"worker", w}, {"slot", s}, {"flat", coordinates.flat}});
      fleet.slots.push_back({ref, coordinates.flat});
      watched.push_back({ref.id, coordinates.flat});
    }
  }
  co_await register_local_slots(fleet.node, control, watched);
  kLog.debug("driver ready (local fleet)", {{"workers", workers},
                                            {"per_worker", per_worker},
                                            {"slots", fleet.slots.size()},
                                            {"capacity", fleet.scheduler->capacity()}});
  co_return fleet;
}

asio::awaitable<void> teardown_fleet(Fleet& fleet, bool loop_succeeded) {
  fleet.closing.cancel();
  // After a fatal error the task runs still in flight are abandoned; cancelling
  // the job ends their Runs now instead of leaving processes to whoever exits last.
  if (!loop_succeeded) fleet.job.cancel();
  std::optional<Error> failure;
  if (fleet.node) {
    co_await shutdown_slots(fleet.node, fleet.slots);
    try {
      co_await fleet.node->shutdown();
    } catch (...) {
      failure = Error(current_error().render()).with_context("shutdown");
    }
  }
  if (!loop_succeeded) failure.reset();  // the loop's own error is the one to report
  if (fleet.supervisor) {
    std::optional<Error> stop_failure;
    try {
      co_await fleet.supervisor->stop();
    } catch (...) {
      stop_failure = current_error();
    }
    if (stop_failure) {
      kLog.warn("failed to stop embedded Drovar Supervisor", {{"error", stop_failure->render()}});
    }
  }
  if (failure) throw *failure;
}

}  // namespace drovar
