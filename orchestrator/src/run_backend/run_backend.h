// Where the driver's Runs are kept: which tasks are settled, the lease each
// dispatch runs under, and where each printed result goes. The driver is
// given one backend when it is built and never asks what kind it holds:
//
//   InMemoryBackend  runs without a sink: every Run at epoch 1 under the job
//                    token, results printed only, nothing counted on disk.
//   DurableBackend   runs with a sink: the Run coordinator's leases, the sink
//                    writer's durable commits (which also release those
//                    leases) and the progress checkpoint, always together.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/blocking_pool.h"
#include "base/cancel_token.h"
#include "checkpoint/checkpoint_state.h"
#include "coordination/run_coordinator.h"
#include "plan/task.h"
#include "run_backend/done_set.h"
#include "run_backend/sink_writer.h"

namespace drovar {

class RunBackend {
 public:
  virtual ~RunBackend() = default;

  // Claims `task_id` for dispatch in this run. False when it is not to run:
  // settled by an earlier run, or already dispatched in this one (a repeated
  // id runs once); the skip is then counted. Safe from one coroutine at a time.
  virtual boost::asio::awaitable<bool> claim(std::string task_id) = 0;

  // The lease for `task_id`'s Run, and the token the dispatch runs under; or,
  // when other drivers share the control root, that one of them holds the
  // Run (the task is set aside and settled by settle_set_aside) or has
  // committed it (settled: its line is in that driver's sink). Throws Error
  // when the run cannot go on (a lease refused on a private root, a store
  // that cannot be reached): the whole run fails. Safe from many coroutines.
  virtual boost::asio::awaitable<LeaseAcquisition> acquire(std::string task_id) = 0;

  // Waits for every Run acquire has set aside since the last call: each is
  // committed by its holder, or its lease expires and it is to run here again.
  // Returns the ids of the tasks to dispatch again (their acquire then takes
  // the Run over); nothing when nothing was set aside. Returns early, leaving
  // the rest unsettled, when the job is cancelled.
  virtual boost::asio::awaitable<std::vector<std::string>> settle_set_aside() = 0;

  // Hands over a result that has been printed, waiting while earlier ones are
  // still being kept; a copy is taken only where one is kept. Throws Error
  // once results are no longer taken.
  virtual boost::asio::awaitable<void> submit(const TaskResult& result) = 0;

  // How the driver should take in a slot's result for this backend: its
  // value kept as text when nothing here reads the tree (results are only
  // printed, as they came), decoded once up front when the backend's own
  // records need it (the durable journal and the result digest hold the
  // value's tree, and would otherwise each decode it again). Decoded unless
  // a backend says otherwise.
  virtual ValueReading value_reading() const { return ValueReading::kDecoded; }
};

class InMemoryBackend final : public RunBackend {
 public:
  // Runs are filed under `job_id`; every dispatch runs under `job`.
  InMemoryBackend(std::string job_id, CancelToken job)
      : job_id_(std::move(job_id)), job_(std::move(job)) {}

  boost::asio::awaitable<bool> claim(std::string task_id) override;
  boost::asio::awaitable<LeaseAcquisition> acquire(std::string task_id) override;
  boost::asio::awaitable<std::vector<std::string>> settle_set_aside() override;
  boost::asio::awaitable<void> submit(const TaskResult& result) override;
  ValueReading value_reading() const override { return ValueReading::kKeptAsText; }

 private:
  std::string job_id_;
  CancelToken job_;
  DoneSet dispatched_;
};

class DurableBackend final : public RunBackend {
 public:
  // `done` holds the ids resume and reconciliation settled and is shared with
  // `writer`, which takes out those it could not make durable. `checkpoint`
  // is written on `pool`, which must outlive the backend.
  DurableBackend(std::shared_ptr<RunCoordinator> coordinator, std::shared_ptr<SinkWriter> writer,
                 std::shared_ptr<CheckpointState> checkpoint, std::shared_ptr<DoneSet> done,
                 BlockingPool& pool);

  boost::asio::awaitable<bool> claim(std::string task_id) override;
  boost::asio::awaitable<LeaseAcquisition> acquire(std::string task_id) override;
  boost::asio::awaitable<std::vector<std::string>> settle_set_aside() override;
  boost::asio::awaitable<void> submit(const TaskResult& result) override;

 private:
  std::shared_ptr<RunCoordinator> coordinator_;
  std::shared_ptr<SinkWriter> writer_;
  std::shared_ptr<CheckpointState> checkpoint_;
  std::shared_ptr<DoneSet> done_;
  BlockingPool& pool_;
  std::mutex set_aside_mutex_;
  std::map<std::string, WaitingRun> set_aside_;  // by run id
};

}  // namespace drovar
