#include "cli/run_summary.h"

namespace drovar {

Json build_run_summary(const ResultTally& results, const std::optional<std::string>& sink,
                       const std::optional<RecoveryCounts>& recovery) {
  Json summary = results.to_json();
  summary["sink"] = sink ? Json(*sink) : Json(nullptr);
  if (recovery) {
    summary["done_elsewhere"] = recovery->done_elsewhere;
    summary["taken_over"] = recovery->taken_over;
    summary["waited_for"] = recovery->waited_for;
  }
  return summary;
}

int run_exit_status(const ResultTally& results) { return results.failed() == 0 ? 0 : 1; }

}  // namespace drovar
