#include "plan/result_tally.h"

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

}  // namespace

void ResultTally::add(bool ok, bool cancelled, std::optional<ErrorKind> error_kind,
                      std::uint64_t artifact_count, const std::map<std::string, double>& metrics) {
  ++total_;
  ++(ok ? ok_ : failed_);
  if (cancelled) ++cancelled_;
  artifacts_ += artifact_count;
  if (error_kind) ++kinds_[capitalised(*error_kind)];
  for (const auto& [name, value] : metrics) {
    Metric& metric = metrics_[name];
    ++metric.count;
    metric.sum += value;
  }
}

void ResultTally::add(const TaskResult& result) {
  add(result.succeeded(), result.cancelled, result.error_kind, result.artifacts.size(),
      result.metrics);
}

Json ResultTally::to_json() const {
  Json totals = Json::object();
  totals["artifact_count"] = artifacts_;
  totals["cancelled"] = cancelled_;
  totals["error_kinds"] = Json::object();
  for (const auto& [kind, count] : kinds_) totals["error_kinds"][kind] = count;
  totals["failed"] = failed_;
  totals["metrics"] = Json::object();
  for (const auto& [name, metric] : metrics_) {
    totals["metrics"][name] = {{"count", metric.count},
                               {"mean", metric.sum / static_cast<double>(metric.count)},
                               {"sum", metric.sum}};
  }
  totals["ok"] = ok_;
  totals["total"] = total_;
  return totals;
}

}  // namespace drovar
