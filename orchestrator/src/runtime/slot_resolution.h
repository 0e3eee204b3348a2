// Finding every slot of a torchrun job by name on the driver.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "job_control/job_token.h"
#include "mesh/mesh.h"
#include "runtime/fleet.h"

namespace drovar {

// Resolves `names` (the slot list, in flat-index order) until all are known,
// trying again soon, then every 300 ms, while the other ranks' names spread. Fails with
// "timed out waiting for workers: missing [\"a\", \"b\"]" once `deadline` has
// passed with names still unknown, or when `job` is cancelled meanwhile.
boost::asio::awaitable<std::vector<SlotHandle>> resolve_expected_slots(
    std::shared_ptr<mesh::Node> node, std::vector<std::string> names,
    std::chrono::milliseconds deadline, JobToken job);

}  // namespace drovar
