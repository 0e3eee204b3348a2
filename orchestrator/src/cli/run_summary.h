// The run summary: counts over every result of this run, printed by
// `--results summary` and written as summary.json with a sink. The counts are
// a running tally, so a run of any length keeps no result once counted.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "coordination/coordination_logic.h"
#include "plan/result_tally.h"

namespace drovar {

// Keys in alphabetical order at every level: artifact_count, cancelled,
// error_kinds ("Execute", "Infra", "Cancelled" → count), failed, metrics
// (name → count, mean, sum), ok, sink (path or null), total. With `recovery`
// (runs with a sink) also done_elsewhere, taken_over and waited_for: Runs of
// earlier drivers, which are not results of this run and not in `total`
// unless this run ran them again.
Json build_run_summary(const ResultTally& results,
                       const std::optional<std::string>& sink,
                       const std::optional<RecoveryCounts>& recovery = std::nullopt);

// 0 when every result succeeded (ok and not cancelled), else 1.
int run_exit_status(const ResultTally& results);

}  // namespace drovar
