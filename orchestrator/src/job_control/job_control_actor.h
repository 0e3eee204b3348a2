// One job-control actor per process, "drovar/job_control/{index}": it cancels
// its process's job token when asked, and watches its process's slots so that
// a slot actor that dies is quarantined in the driver's scheduler.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "job_control/job_control_messages.h"
#include "job_control/job_token.h"
#include "mesh/mesh.h"
#include "scheduler/slot_scheduler.h"

namespace drovar {

std::string job_control_name(std::uint64_t index);

class JobControlActor : public mesh::Actor {
 public:
  // `scheduler` is the driver's placement state; null on worker ranks, whose
  // dead slots the driver notices as failed asks instead. Once `closing` is
  // cancelled the fleet is being taken down on purpose, and slots that stop
  // are no longer news.
  JobControlActor(JobToken job, std::shared_ptr<SlotScheduler> scheduler,
                  CancelToken closing = CancelToken());

  boost::asio::awaitable<mesh::Message> on_ask(mesh::ActorContext& ctx,
                                               mesh::Message request) override;
  boost::asio::awaitable<void> on_terminated(mesh::ActorContext& ctx, mesh::ActorId dead,
                                             std::string reason) override;

 private:
  JobToken job_;
  std::shared_ptr<SlotScheduler> scheduler_;
  CancelToken closing_;
  std::mutex mu_;  // the actor serialises its messages; the lock keeps the table safe regardless
  std::map<mesh::ActorId, std::uint64_t> watched_;  // slot actor → flat slot index
};

// A slot to watch: its actor identifier and flat index.
struct WatchedSlot {
  mesh::ActorId actor;
  std::uint64_t flat = 0;
};

// Asks the process's own job-control actor to watch each slot, in order, with
// a five-second limit; the first failed ask is the error.
boost::asio::awaitable<void> register_local_slots(std::shared_ptr<mesh::Node> node,
                                                  mesh::ActorRef job_control,
                                                  std::vector<WatchedSlot> slots);

// Cancels every job-control actor 0 … max(world_size, 1) − 1 at once and waits
// for all. Failures are logged, never raised.
boost::asio::awaitable<void> broadcast_cancel(std::shared_ptr<mesh::Node> node,
                                              std::uint64_t world_size);

// Waits until `job` is cancelled, then broadcasts the cancellation once.
// Cancelling `stop` ends the wait without a broadcast.
void start_local_cancel_watcher(const boost::asio::any_io_executor& ex,
                                std::shared_ptr<mesh::Node> node, JobToken job,
                                std::uint64_t world_size, CancelToken stop);

}  // namespace drovar
