// `drovar produce`: every Run of a manifest or planner executed once by the
// run supervisor in its own workspace under the output root, at most
// `parallelism` at a time, under an optional job-wide network limit handed
// out by an embedded Supervisor; then production-report.json.
//
//   produce_command(args)   // prints the report; 1 when a Run failed
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "produce/produce_args.h"
#include "produce/production.h"
#include "run/run_spec.h"

namespace drovar {

inline constexpr std::string_view kBatchParentPrefix = "drovar-batch-";

// The RunSpec of one production Run: a plain command with captured output,
// the batch's identity in `metadata`, and the Supervisor's bootstrap.
RunSpec build_production_run_spec(const TrajectoryProductionRun& run, const std::string& batch_id,
                                  const std::optional<SupervisorBootstrap>& supervisor);

// The whole command. Input, validation, an existing workspace, a Supervisor
// that cannot start and a Run that cannot be started through the supervisor
// are thrown as Error and leave no report; an interrupt (SIGINT, SIGTERM)
// stops every Run in flight and is thrown as well. Returns 1 when a Run of
// the report failed, 0 otherwise.
boost::asio::awaitable<int> produce_command(const ProduceArgs& args);

}  // namespace drovar
