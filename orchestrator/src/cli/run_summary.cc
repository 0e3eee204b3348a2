#include "cli/run_summary.h"

#include <cstdint>
#include <map>

namespace drovar {
namespace {

const char* capitalised(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kExecute: return "Execute";
    case ErrorKind::kInfra: return "Infra";
    case ErrorKind::kCancelled: return "Cancelled";
  }
  return "Execute";
}

struct MetricTally {
  std::uint64_t count = 0;
  double sum = 0.0;
};

}  // namespace

Json build_run_summary(const std::vector<TaskResult>& results,
                       const std::optional<std::string>& sink) {
  std::uint64_t artifacts = 0, cancelled = 0, failed = 0, ok = 0;
  std::map<std::string, std::uint64_t> kinds;
  std::map<std::string, MetricTally> metrics;
  for (const auto& r : results) {
    artifacts += r.artifacts.size();
    if (r.cancelled) ++cancelled;
    if (r.succeeded()) {
      ++ok;
    } else {
      ++failed;
    }
    if (r.error_kind) ++kinds[capitalised(*r.error_kind)];
    for (const auto& [name, value] : r.metrics) {
      auto& tally = metrics[name];
      ++tally.count;
      tally.sum += value;
    }
  }
  Json summary = Json::object();
  summary["artifact_count"] = artifacts;
  summary["cancelled"] = cancelled;
  summary["error_kinds"] = Json::object();
  for (const auto& [kind, count] : kinds) summary["error_kinds"][kind] = count;
  summary["failed"] = failed;
  summary["metrics"] = Json::object();
  for (const auto& [name, tally] : metrics) {
    summary["metrics"][name] = {{"count", tally.count},
                                {"mean", tally.sum / static_cast<double>(tally.count)},
                                {"sum", tally.sum}};
  }
  summary["ok"] = ok;
  summary["sink"] = sink ? Json(*sink) : Json(nullptr);
  summary["total"] = results.size();
  return summary;
}

int run_exit_status(const std::vector<TaskResult>& results) {
  for (const auto& r : results) {
    if (!r.succeeded()) return 1;
  }
  return 0;
}

}  // namespace drovar
