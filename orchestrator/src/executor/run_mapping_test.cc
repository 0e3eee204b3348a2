#include "executor/run_mapping.h"

#include <gtest/gtest.h>

namespace drovar {
namespace {

TEST(RunId, EscapesEveryByteOutsideTheSafeSet) {
  EXPECT_EQ(escape_run_id_part("a/b"), "a~2fb");
  EXPECT_EQ(escape_run_id_part("Az09-._"), "Az09-._");
  EXPECT_EQ(escape_run_id_part("a b~é"), "a~20b~7e~c3~a9");
  EXPECT_EQ(task_run_id("local", "a/b"), "drovar-local-a~2fb");
}

TEST(TaskRunSpec, DescribesTheRelayClientRun) {
  SlotRunSettings slot{"w1s0", "/usr/bin/python3", "127.0.0.1:4000", "tok", std::nullopt};
  TaskExpr task{"t/1", "execute", {{"x", 1}}, OrderedJson::object()};
  RunSpec spec = build_task_run_spec("job", task, 7, slot, "SCRIPT", "/tmp/task.json");
  EXPECT_EQ(spec.run_id, "drovar-job-t~2f1");
  EXPECT_EQ(spec.parent_run_id, "drovar-job-job");
  EXPECT_EQ(spec.task_id, "t/1");
  EXPECT_EQ(spec.lease_epoch, 7u);
  EXPECT_EQ(spec.invocation.program, "/usr/bin/python3");
  EXPECT_EQ(spec.invocation.args, (std::vector<std::string>{"-S", "-u", "-c", "SCRIPT",
                                                            "127.0.0.1:4000", "tok",
                                                            "/tmp/task.json", "w1s0"}));
  EXPECT_EQ(spec.invocation.stdout_mode, StreamMode::kCapture);
  EXPECT_EQ(spec.invocation.stdin_mode, StreamMode::kInherit);
  EXPECT_EQ(to_compact(spec.input), to_compact(task.to_json()));
  EXPECT_EQ(to_compact(spec.metadata), R"({"drovar.worker_id":"w1s0","drovar.job_id":"job"})");
}

RunResult run_in(RunState state) {
  RunResult r;
  r.run_id = "run";
  r.attempt_id = "att";
  r.lease_epoch = 4;
  r.state = state;
  r.started_at_unix_ms = 1500;
  r.finished_at_unix_ms = 2500;
  return r;
}

TEST(MapRunResult, RelayClientLineWinsWithTheRunsIdentity) {
  RunResult run = run_in(RunState::kFailed);
  run.output = ProcessOutput{"  {\"task_id\":\"t\",\"ok\":true,\"value\":5,\"run_id\":\"x\"}\n", "",
                             false, false, std::nullopt};
  TaskResult r = map_run_result(run, "t", "w0", 1.0);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, OrderedJson(5));
  EXPECT_EQ(r.run_id, "run");
  EXPECT_EQ(r.attempt_id, "att");
  EXPECT_EQ(r.lease_epoch, 4u);
}

TEST(MapRunResult, StateDecidesWithoutAPrintedResult) {
  struct Case {
    const char* name;
    RunState state;
    std::optional<RunFailure> failure;
    bool ok, cancelled;
    std::optional<ErrorKind> kind;
    const char* error;
    bool retryable;
  };
  const Case cases[] = {
      {"completed", RunState::kCompleted, std::nullopt, false, false, ErrorKind::kInfra,
       kRelayClientNoResult, true},
      {"cancelled", RunState::kCancelled, std::nullopt, false, true, ErrorKind::kCancelled,
       "cancelled", false},
      {"no record", RunState::kFailed, std::nullopt, false, false, ErrorKind::kInfra,
       "Wardel Run failed without a failure record", true},
      {"relay client exited", RunState::kFailed,
       RunFailure{RunFailureKind::kProcessExit, "process exited with status 1", false}, false,
       false, ErrorKind::kInfra,
       "Drovar relay client ended without printing a result: process exited with status 1", true},
      {"relay client killed", RunState::kFailed,
       RunFailure{RunFailureKind::kProcessExit, "process killed by signal 9 (SIGKILL)", false},
       false, false, ErrorKind::kInfra,
       "Drovar relay client ended without printing a result: process killed by signal 9 (SIGKILL)",
       true},
      {"deadline", RunState::kFailed,
       RunFailure{RunFailureKind::kDeadlineExceeded, "too slow", false}, false, false,
       ErrorKind::kExecute, "too slow", false},
      {"workload", RunState::kFailed, RunFailure{RunFailureKind::kWorkload, "w", true}, false,
       false, ErrorKind::kExecute, "w", true},
      {"spawn", RunState::kFailed, RunFailure{RunFailureKind::kSpawn, "no python", true}, false,
       false, ErrorKind::kInfra, "no python", true},
      {"infrastructure", RunState::kRunning,
       RunFailure{RunFailureKind::kInfrastructure, "i", false}, false, false, ErrorKind::kInfra,
       "i", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = run_in(c.state);
    run.failure = c.failure;
    // A completed Run that printed nothing and reported no value lost its
    // result on the way.
    run.output = ProcessOutput{c.state == RunState::kCompleted ? "" : "not a result",
                               "stderr text", false, false, std::nullopt};
    TaskResult r = map_run_result(run, "t", "w0", 1.0);
    EXPECT_EQ(r.task_id, "t");
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.cancelled, c.cancelled);
    EXPECT_EQ(r.error_kind, c.kind);
    EXPECT_EQ(r.error, c.error ? std::optional<std::string>(c.error) : std::nullopt);
    EXPECT_EQ(r.retryable, c.retryable);
    EXPECT_EQ(r.run_id, "run");
    EXPECT_EQ(r.lease_epoch, 4u);
    if (c.state == RunState::kCancelled) {
      EXPECT_FALSE(r.worker);
    } else {
      EXPECT_EQ(r.worker, "w0");
      EXPECT_EQ(r.started_at, 1.5);
    }
    if (!c.ok && !c.cancelled) EXPECT_EQ(r.traceback, "stderr text");
  }
}

// A result cut at the output limit, or one that does not decode, must never
// become a success with a null value.
TEST(MapRunResult, CompletedRunWithAnUnreadableResultIsAnExecuteFailure) {
  struct Case {
    const char* name;
    ProcessOutput output;
    std::string error;
  };
  std::string cut = R"({"task_id":"t","ok":true,"value":"xxxx)";
  const Case cases[] = {
      {"truncated", ProcessOutput{cut, "", true, false, 5000000},
       "task result of 5000000 bytes exceeds the output limit of 64 bytes"},
      {"truncated, size unknown", ProcessOutput{cut, "", true, false, std::nullopt},
       "task result of " + std::to_string(cut.size()) + " bytes exceeds the output limit of 64 bytes"},
      {"too deep", ProcessOutput{std::string(2000, '[') + std::string(2000, ']'), "", false, false, std::nullopt},
       "task result could not be decoded: JSON nested deeper than 1000 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = run_in(RunState::kCompleted);
    run.output = c.output;
    TaskResult r = map_run_result(run, "t", "w0", 1.0, 64);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.error_kind, ErrorKind::kExecute);
    EXPECT_FALSE(r.retryable);
    EXPECT_EQ(r.run_id, "run");
  }
}

TEST(MapRunResult, CompletedUsesTheRunsValueAndTimes) {
  RunResult run = run_in(RunState::kCompleted);
  run.started_at_unix_ms = 0;
  run.value = OrderedJson(nullptr);
  TaskResult r = map_run_result(run, "t", "w0", 9.0);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, OrderedJson(nullptr));
  EXPECT_EQ(r.started_at, 9.0);
  EXPECT_EQ(r.finished_at, 2.5);
}

}  // namespace
}  // namespace drovar
