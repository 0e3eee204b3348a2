#include "cli/run_summary.h"

#include <gtest/gtest.h>

namespace drovar {
namespace {

TaskResult with_metrics(bool ok, std::map<std::string, double> metrics) {
  TaskResult r;
  r.task_id = "t";
  r.ok = ok;
  r.metrics = std::move(metrics);
  return r;
}

ResultTally tally_of(const std::vector<TaskResult>& results) {
  ResultTally tally;
  for (const auto& r : results) tally.add(r);
  return tally;
}

TEST(RunSummary, CountsKindsAndMetricsInKeyOrder) {
  std::vector<TaskResult> results{with_metrics(true, {{"m2", 10}}),
                                  with_metrics(true, {{"m2", 20}, {"m1", 0.5}})};
  TaskResult cancelled = TaskResult::cancelled_result("c");
  cancelled.ok = true;  // still a failure: cancelled wins
  results.push_back(cancelled);
  TaskResult infra =
      TaskResult::failure("i", "x", std::nullopt, "infra", 1.0, ErrorKind::kInfra, true);
  infra.artifacts["a"] = 1;
  results.push_back(infra);

  EXPECT_EQ(to_compact(build_run_summary(tally_of(results), std::string("/s"))),
            R"({"artifact_count":1,"cancelled":1,"error_kinds":{"Cancelled":1,"Infra":1},)"
            R"("failed":2,"metrics":{"m1":{"count":1,"mean":0.5,"sum":0.5},)"
            R"("m2":{"count":2,"mean":15.0,"sum":30.0}},"ok":2,"sink":"/s","total":4})");
  EXPECT_EQ(run_exit_status(tally_of(results)), 1);
}

TEST(RunSummary, EmptyRunIsAllZeroAndSucceeds) {
  EXPECT_EQ(to_compact(build_run_summary(ResultTally{}, std::nullopt)),
            R"({"artifact_count":0,"cancelled":0,"error_kinds":{},"failed":0,"metrics":{},)"
            R"("ok":0,"sink":null,"total":0})");
  EXPECT_EQ(run_exit_status(ResultTally{}), 0);
}

TEST(RunSummary, RecoveryCountsJoinInKeyOrder) {
  EXPECT_EQ(to_compact(build_run_summary(ResultTally{}, std::string("/s"), RecoveryCounts{2, 3, 1})),
            R"({"artifact_count":0,"cancelled":0,"done_elsewhere":1,"error_kinds":{},)"
            R"("failed":0,"metrics":{},"ok":0,"sink":"/s","taken_over":2,"total":0,)"
            R"("waited_for":3})");
}

}  // namespace
}  // namespace drovar
