// The run summary: counts over every result of this run, printed by
// `--results summary` and written as summary.json with a sink.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "plan/task.h"

namespace drovar {

// Keys in alphabetical order at every level: artifact_count, cancelled,
// error_kinds ("Execute", "Infra", "Cancelled" → count), failed, metrics
// (name → count, mean, sum), ok, sink (path or null), total.
Json build_run_summary(const std::vector<TaskResult>& results,
                       const std::optional<std::string>& sink);

// 0 when every result succeeded (ok and not cancelled), else 1.
int run_exit_status(const std::vector<TaskResult>& results);

}  // namespace drovar
