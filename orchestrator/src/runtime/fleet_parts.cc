#include "runtime/fleet_parts.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_error.h"
#include "base/error.h"
#include "base/log.h"
#include "messaging/ask.h"
#include "run/wardel_run.h"
#include "worker/slot_identity.h"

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

}  // namespace

asio::awaitable<SlotHandle> spawn_slot(asio::any_io_executor ex, std::shared_ptr<mesh::Node> node,
                                       SlotPlace place, const SlotSettings& settings, JobToken job,
                                       std::function<void()> on_drained) {
  SlotCoordinates coordinates{place.worker, place.slot,
                              flat_slot_index(place.worker, place.slot, place.workers)};
  std::string name = slot_actor_name(place.worker, place.slot, place.per_worker);
  std::string worker_id = slot_worker_id(place.worker, place.slot, place.per_worker);
  auto actor = std::make_unique<WorkerActor>(ex, coordinates, worker_id, settings, std::move(job),
                                             std::move(on_drained));
  mesh::ActorRef ref =
      co_await with_context_async("spawn supervised " + name, node->spawn(name, std::move(actor)));
  kLog.debug(
      "worker slot ready",
      {{"name", name}, {"worker", place.worker}, {"slot", place.slot}, {"flat", coordinates.flat}});
  co_return SlotHandle{ref, coordinates.flat};
}

asio::awaitable<void> shutdown_slots(std::shared_ptr<mesh::Node> node,
                                     std::vector<mesh::ActorRef> slots) {
  auto ex = co_await asio::this_coro::executor;
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto done = std::make_shared<Done>(ex, std::max<std::size_t>(slots.size(), 1));
  for (const auto& slot : slots) {
    asio::co_spawn(asio::make_strand(ex), shutdown_slot(node, slot),
                   [done](std::exception_ptr) { done->try_send(boost::system::error_code{}); });
  }
  for (std::size_t i = 0; i < slots.size(); ++i) co_await done->async_receive(asio::use_awaitable);
}

SupervisorHandle start_run_supervisor(const asio::any_io_executor& ex, const std::string& context) {
  return with_context(context, [&] {
    return SupervisorHandle::start(ex, SupervisorConfig{std::nullopt, 1});
  });
}

SlotSettings slot_settings(const FleetConfig& config, const SupervisorHandle& supervisor) {
  SupervisorBootstrap bootstrap = supervisor.bootstrap();
  if (const auto& registry = config.attempt_registry) {
    bootstrap.attempt_registry_uri = registry->uri;
    bootstrap.attempt_registry_token = registry->token;
    bootstrap.attempt_ttl_ms = registry->ttl_ms;
  }
  return SlotSettings{config.plan_host, resolve_wardel_binary(config.wardel_binary),
                      std::move(bootstrap), config.limits, config.job};
}

asio::awaitable<std::optional<Error>> shutdown_node(std::shared_ptr<mesh::Node> node) {
  std::optional<Error> failure;
  try {
    co_await node->shutdown();
  } catch (...) {
    failure = Error(current_error().render()).with_context("shutdown");
  }
  co_return failure;
}

asio::awaitable<std::optional<Error>> stop_supervisor(SupervisorHandle& supervisor) {
  std::optional<Error> failure;
  try {
    co_await supervisor.stop();
  } catch (...) {
    failure = current_error();
  }
  co_return failure;
}

std::vector<mesh::ActorRef> refs_of(const std::vector<SlotHandle>& slots) {
  std::vector<mesh::ActorRef> refs;
  refs.reserve(slots.size());
  for (const auto& slot : slots) refs.push_back(slot.ref);
  return refs;
}

}  // namespace drovar
