// Pieces the local and the torchrun fleets share: spawning one slot, shutting
// a set of slots down at once, and stopping the Supervisor.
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
#include "mesh/mesh.h"
#include "runtime/fleet.h"

namespace drovar {

struct SlotPlace {
  std::uint64_t worker = 0;
  std::uint64_t slot = 0;
  std::uint64_t workers = 1;  // logical workers of the job: --workers, or the world size
  std::uint64_t per_worker = 1;
};

// Spawns the slot actor at `place` under its cluster-wide name ("spawn
// supervised {name}" on failure) and logs "worker slot ready".
boost::asio::awaitable<SlotHandle> spawn_slot(boost::asio::any_io_executor ex,
                                              std::shared_ptr<mesh::Node> node, SlotPlace place,
                                              const SlotSettings& settings, JobToken job,
                                              std::function<void()> on_drained = {});

// Asks every slot to shut down at once and waits for all: each runs its plan's
// teardown_worker, which may take a while, so one after another would add
// those waits up. A slot that does not answer is only warned about.
boost::asio::awaitable<void> shutdown_slots(std::shared_ptr<mesh::Node> node,
                                            std::vector<mesh::ActorRef> slots);

// Starts this process's Supervisor for `run`'s Runs (no network limit, one
// quota slot); a failure is thrown under `context`.
SupervisorHandle start_run_supervisor(const boost::asio::any_io_executor& ex,
                                      const std::string& context);

// What every slot of this process runs tasks with.
SlotSettings slot_settings(const FleetConfig& config, const SupervisorHandle& supervisor);

// Shuts the node down; a failure is returned as "shutdown: {error}" rather
// than thrown.
boost::asio::awaitable<std::optional<Error>> shutdown_node(std::shared_ptr<mesh::Node> node);

// Stops the Supervisor; a failure is returned rather than thrown.
boost::asio::awaitable<std::optional<Error>> stop_supervisor(SupervisorHandle& supervisor);

std::vector<mesh::ActorRef> refs_of(const std::vector<SlotHandle>& slots);

}  // namespace drovar
