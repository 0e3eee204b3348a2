#include "check/check_report.h"

#include <gtest/gtest.h>

#include "check/captured_run.h"

namespace drovar {
namespace {

TEST(CheckReport, SummaryKeysAreSortedAtEveryLevel) {
  CheckReport r;
  r.python_ok = true;
  r.python_version = "3.11.2";
  r.tasks = 5;
  r.ops = {{"execute", 4}, {"bar", 1}};
  r.execute_ok = true;
  r.run_ok = 4;
  r.run_failed = 1;
  r.errors = {"task b: no op bar"};
  EXPECT_EQ(to_compact(r.summary()),
            R"({"errors":["task b: no op bar"],"execute":{"ok":true},"ok":false,)"
            R"("plan":{"ops":{"bar":1,"execute":4},"tasks":5},)"
            R"("python":{"ok":true,"version":"3.11.2"},"run":{"failed":1,"ok":4}})");
}

TEST(CheckReport, AnEarlyStopStillHasEveryKeyWithAnUnknownVersion) {
  CheckReport r;
  r.errors = {"python: exec nope: No such file or directory"};
  EXPECT_EQ(to_compact(r.summary()),
            R"({"errors":["python: exec nope: No such file or directory"],"execute":{"ok":false},)"
            R"("ok":false,"plan":{"ops":{},"tasks":0},"python":{"ok":false,"version":null},)"
            R"("run":{"failed":0,"ok":0}})");
}

TEST(CheckReport, OkNeedsEveryStep) {
  CheckReport good;
  good.python_ok = good.execute_ok = true;
  good.tasks = 1;
  good.run_ok = 1;
  EXPECT_TRUE(good.ok());
  CheckReport no_tasks = good;
  no_tasks.tasks = 0;
  CheckReport failed_task = good;
  failed_task.run_failed = 1;
  CheckReport with_error = good;
  with_error.errors = {"run: x"};
  for (const CheckReport& bad : {no_tasks, failed_task, with_error}) EXPECT_FALSE(bad.ok());
}

TEST(CheckLines, PythonpathShowsThreeEntriesOrTwoAndTheRestCounted) {
  EXPECT_EQ(pythonpath_line(""), std::nullopt);
  EXPECT_EQ(pythonpath_line("/p"), "  PYTHONPATH+= /p");
  EXPECT_EQ(pythonpath_line("/a:/b:/c"), "  PYTHONPATH+= /a:/b:/c");
  EXPECT_EQ(pythonpath_line("/a:/b:/c:/d:/e"), "  PYTHONPATH+= /a:/b … (+3 paths)");
}

TEST(CheckLines, OpsInOpOrderAndTheLimitNote) {
  EXPECT_EQ(ops_text({{"execute", 4}, {"bar", 1}}), "bar×1, execute×4");
  EXPECT_EQ(step_header(2, "plan emit + schema"), "[2/4] plan emit + schema");
  EXPECT_EQ(limit_note(2, 10), "  note: --limit 2 (skipping 8 of 10 plan tasks)");
  for (std::uint64_t keeps_all : {0, 10, 11}) {
    EXPECT_EQ(limit_note(keeps_all, 10), std::nullopt);
    EXPECT_EQ(limited_count(keeps_all, 10), 10u);
  }
  EXPECT_EQ(limited_count(2, 10), 2u);
}

TEST(CheckLines, ExitDescriptionNamesTheCodeOrItsAbsence) {
  CapturedRun exited{ExitStatus{3, 0}, "", "  boom\n"};
  CapturedRun killed{ExitStatus{-1, 9}, "", ""};
  EXPECT_EQ(describe_exit(exited), "exit Some(3): boom");
  EXPECT_EQ(describe_exit(killed), "exit None: ");
}

}  // namespace
}  // namespace drovar
