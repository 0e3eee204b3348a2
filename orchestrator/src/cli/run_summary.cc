#include "cli/run_summary.h"

#include "plan/result_tally.h"

namespace drovar {

Json build_run_summary(const std::vector<TaskResult>& results,
                       const std::optional<std::string>& sink,
                       const std::optional<RecoveryCounts>& recovery) {
  ResultTally tally;
  for (const auto& r : results) {
    tally.add(r.succeeded(), r.cancelled, r.error_kind, r.artifacts.size(), r.metrics);
  }
  Json summary = tally.to_json();
  summary["sink"] = sink ? Json(*sink) : Json(nullptr);
  if (recovery) {
    summary["done_elsewhere"] = recovery->done_elsewhere;
    summary["taken_over"] = recovery->taken_over;
    summary["waited_for"] = recovery->waited_for;
  }
  return summary;
}

int run_exit_status(const std::vector<TaskResult>& results) {
  for (const auto& r : results) {
    if (!r.succeeded()) return 1;
  }
  return 0;
}

}  // namespace drovar
