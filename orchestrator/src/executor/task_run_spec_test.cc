#include "executor/task_run_spec.h"

#include <gtest/gtest.h>

namespace drovar {
namespace {

TEST(TaskRunSpec, DescribesTheRelayClientRun) {
  SlotRunSettings slot{"w1s0", "/usr/bin/python3", "127.0.0.1:4000", "tok", std::nullopt};
  TaskExpr task{"t/1", "execute", {{"x", 1}}, OrderedJson::object()};
  RunSpec spec = build_task_run_spec("job", task, 7, slot, "SCRIPT", "/tmp/task.json");
  EXPECT_EQ(spec.run_id, "drovar-job-t~2f1");
  EXPECT_EQ(spec.parent_run_id, "drovar-job-job");
  EXPECT_EQ(spec.task_id, "t/1");
  EXPECT_EQ(spec.lease_epoch, 7u);
  EXPECT_EQ(spec.invocation.program, "/usr/bin/python3");
  EXPECT_EQ(spec.invocation.args, (std::vector<std::string>{"-S", "-u", "-c", "SCRIPT", "127.0.0.1:4000",
                                                            "tok", "/tmp/task.json", "w1s0"}));
  EXPECT_EQ(spec.invocation.stdout_mode, StreamMode::kCapture);
  EXPECT_EQ(spec.invocation.stdin_mode, StreamMode::kInherit);
  EXPECT_EQ(to_compact(spec.input), to_compact(task.to_json()));
  EXPECT_EQ(to_compact(spec.metadata), R"({"drovar.worker_id":"w1s0","drovar.job_id":"job"})");
}

}  // namespace
}  // namespace drovar
