#include "run_backend/run_backend.h"

#include "executor/run_id.h"

namespace drovar {

namespace {
// Without a Run coordinator every dispatch runs under the first epoch.
constexpr std::uint64_t kUncoordinatedLeaseEpoch = 1;
}  // namespace

boost::asio::awaitable<bool> InMemoryBackend::claim(std::string task_id) {
  co_return dispatched_.insert(task_id);
}

boost::asio::awaitable<LeaseAcquisition> InMemoryBackend::acquire(std::string task_id) {
  co_return LeaseGrant{task_run_id(job_id_, task_id), kUncoordinatedLeaseEpoch, job_};
}

// Nothing is ever held elsewhere without a control root.
boost::asio::awaitable<std::vector<std::string>> InMemoryBackend::settle_set_aside() {
  co_return std::vector<std::string>{};
}

boost::asio::awaitable<void> InMemoryBackend::submit(const TaskResult&) { co_return; }

DurableBackend::DurableBackend(std::shared_ptr<RunCoordinator> coordinator,
                               std::shared_ptr<SinkWriter> writer,
                               std::shared_ptr<CheckpointState> checkpoint,
                               std::shared_ptr<DoneSet> done, BlockingPool& pool)
    : coordinator_(std::move(coordinator)),
      writer_(std::move(writer)),
      checkpoint_(std::move(checkpoint)),
      done_(std::move(done)),
      pool_(pool) {}

boost::asio::awaitable<bool> DurableBackend::claim(std::string task_id) {
  if (done_->insert(task_id)) {
    checkpoint_->record_dispatched();
    co_return true;
  }
  checkpoint_->add_skipped(1);
  if (checkpoint_->is_due()) {
    // Best-effort progress: a failed write is dropped and retried later.
    co_await pool_.run([checkpoint = checkpoint_] { checkpoint->flush_if_due(); });
  }
  co_return false;
}

boost::asio::awaitable<LeaseAcquisition> DurableBackend::acquire(std::string task_id) {
  LeaseAcquisition acquired = co_await coordinator_->acquire_lease(task_id);
  if (auto* held = std::get_if<HeldElsewhere>(&acquired)) {
    std::lock_guard lock(set_aside_mutex_);
    set_aside_[held->lease.run_id] = WaitingRun{std::move(task_id), held->lease, std::nullopt};
  }
  co_return acquired;
}

boost::asio::awaitable<std::vector<std::string>> DurableBackend::settle_set_aside() {
  std::map<std::string, WaitingRun> waiting;
  {
    std::lock_guard lock(set_aside_mutex_);
    waiting.swap(set_aside_);
  }
  if (waiting.empty()) co_return std::vector<std::string>{};
  TaskIdSet again = co_await coordinator_->wait_for_set_aside(std::move(waiting));
  co_return std::vector<std::string>(again.begin(), again.end());
}

boost::asio::awaitable<void> DurableBackend::submit(const TaskResult& result) {
  co_await writer_->submit(result);
}

}  // namespace drovar
