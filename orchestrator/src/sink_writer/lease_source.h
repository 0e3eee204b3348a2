// Where the driver gets the lease a task is dispatched under: with a sink,
// the Run coordinator's lease (and its keeper's cancellation handle); without
// one, epoch 1 under the job's own token.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "base/cancel_token.h"
#include "coordination/run_coordinator.h"

namespace drovar {

class LeaseSource {
 public:
  virtual ~LeaseSource() = default;
  // The lease for `task_id`'s Run; throws Error when none is granted (held
  // elsewhere, already committed, store unreachable): the dispatch fails.
  virtual boost::asio::awaitable<LeaseGrant> acquire(std::string task_id) = 0;
  // True for leases held in the run-control store, which only a coordinated
  // sink writer releases.
  virtual bool coordinated() const { return false; }
};

// For runs without a sink: every Run at epoch 1, nothing held, nothing renewed.
class FixedEpochLeaseSource final : public LeaseSource {
 public:
  FixedEpochLeaseSource(std::string job_id, CancelToken job_token)
      : job_id_(std::move(job_id)), job_token_(std::move(job_token)) {}
  boost::asio::awaitable<LeaseGrant> acquire(std::string task_id) override;

 private:
  std::string job_id_;
  CancelToken job_token_;
};

// For sink runs: the coordinator's lease acquisition.
class CoordinatedLeaseSource final : public LeaseSource {
 public:
  explicit CoordinatedLeaseSource(std::shared_ptr<RunCoordinator> coordinator)
      : coordinator_(std::move(coordinator)) {}
  boost::asio::awaitable<LeaseGrant> acquire(std::string task_id) override;
  bool coordinated() const override { return true; }

 private:
  std::shared_ptr<RunCoordinator> coordinator_;
};

}  // namespace drovar
