#include "sink_writer/lease_source.h"

#include "executor/run_mapping.h"

namespace drovar {

boost::asio::awaitable<LeaseGrant> FixedEpochLeaseSource::acquire(std::string task_id) {
  co_return LeaseGrant{task_run_id(job_id_, task_id), 1, job_token_};
}

boost::asio::awaitable<LeaseGrant> CoordinatedLeaseSource::acquire(std::string task_id) {
  co_return co_await coordinator_->acquire_lease(task_id);
}

}  // namespace drovar
