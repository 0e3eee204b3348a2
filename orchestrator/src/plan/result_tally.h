// Totals over a set of task results, as both the run's summary.json and the
// report page show them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/json.h"
#include "plan/task.h"

namespace drovar {

class ResultTally {
 public:
  // One result: whether it succeeded, whether it was cancelled (a cancelled
  // result also counts as failed), its error kind, how many artifacts it
  // named and its numeric metrics.
  void add(bool ok, bool cancelled, std::optional<ErrorKind> error_kind,
           std::uint64_t artifact_count, const std::map<std::string, double>& metrics);
  // The same for one task result.
  void add(const TaskResult& result);

  // Results counted, and those among them that failed (not ok, or cancelled).
  std::uint64_t total() const { return total_; }
  std::uint64_t failed() const { return failed_; }

  // "artifact_count", "cancelled", "error_kinds" (counts by kind, written
  // "Execute", "Infra", "Cancelled"), "failed", "metrics" (count, mean and
  // sum per name), "ok", "total".
  Json to_json() const;

 private:
  struct Metric {
    std::uint64_t count = 0;
    double sum = 0.0;
  };
  std::uint64_t total_ = 0, ok_ = 0, failed_ = 0, cancelled_ = 0, artifacts_ = 0;
  std::map<std::string, std::uint64_t> kinds_;
  std::map<std::string, Metric> metrics_;
};

}  // namespace drovar
