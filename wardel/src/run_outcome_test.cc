#include "wardel/src/run_outcome.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "wardel/src/command_line.h"

namespace drovar::wardel {
namespace {

TEST(ApplyOutcome, MapsEachEndingToStateFailureAndExitCode) {
  struct Case {
    const char* name;
    WorkloadOutcome outcome;
    RunState state;
    std::optional<RunFailureKind> kind;
    std::string message;
    std::optional<int> exit_code;
    int exit_status;
  };
  auto exited = [](int code) { return ProcessEnd{code, std::nullopt}; };
  auto killed = [](int sig) { return ProcessEnd{std::nullopt, sig}; };
  const Case cases[] = {
      {"exit 0", {StopReason::kNone, {}, exited(0)}, RunState::kCompleted, {}, "", 0, 0},
      {"exit 3",
       {StopReason::kNone, {}, exited(3)},
       RunState::kFailed,
       RunFailureKind::kProcessExit,
       "process exited with status 3",
       3,
       1},
      {"signal",
       {StopReason::kNone, {}, killed(SIGSEGV)},
       RunState::kFailed,
       RunFailureKind::kProcessExit,
       "process killed by signal 11 (SIGSEGV)",
       {},
       1},
      {"spawn",
       {StopReason::kNone, "spawn nope: No such file or directory", {}},
       RunState::kFailed,
       RunFailureKind::kSpawn,
       "spawn nope: No such file or directory",
       {},
       1},
      {"deadline, killed",
       {StopReason::kDeadline, {}, killed(SIGKILL)},
       RunState::kFailed,
       RunFailureKind::kDeadlineExceeded,
       "Run exceeded its deadline of 300 ms",
       {},
       1},
      // A process that exits 0 on SIGTERM still missed its deadline.
      {"deadline, exit 0",
       {StopReason::kDeadline, {}, exited(0)},
       RunState::kFailed,
       RunFailureKind::kDeadlineExceeded,
       "Run exceeded its deadline of 300 ms",
       0,
       1},
      {"cancelled",
       {StopReason::kCancelled, {}, killed(SIGTERM)},
       RunState::kCancelled,
       {},
       "",
       {},
       kExitCancelled},
      {"cancelled before start",
       {StopReason::kCancelled, {}, {}},
       RunState::kCancelled,
       {},
       "",
       {},
       kExitCancelled},
      // No end and no reason is a lost process, never a success.
      {"lost",
       {StopReason::kNone, {}, {}},
       RunState::kFailed,
       RunFailureKind::kInfrastructure,
       "without an exit status",
       {},
       1},
  };
  RuntimeConfig runtime;
  runtime.timeout_ms = 300;
  for (const Case& c : cases) {
    RunResult result;
    result.exit_code = 99;  // whatever was there before is replaced
    apply_outcome(c.outcome, runtime, result);
    EXPECT_EQ(result.state, c.state) << c.name;
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(exit_status_for(result.state), c.exit_status) << c.name;
    ASSERT_EQ(result.failure.has_value(), c.kind.has_value()) << c.name;
    if (!c.kind) continue;
    EXPECT_EQ(result.failure->kind, *c.kind) << c.name;
    EXPECT_NE(result.failure->message.find(c.message), std::string::npos)
        << c.name << ": " << result.failure->message;
    EXPECT_EQ(result.failure->retryable, *c.kind == RunFailureKind::kInfrastructure) << c.name;
  }
}

TEST(ApplyInvalidSpec, IsANonRetryableFailure) {
  RunResult result;
  apply_invalid_spec("invalid RunSpec: x", result);
  EXPECT_EQ(result.state, RunState::kFailed);
  ASSERT_TRUE(result.failure);
  EXPECT_EQ(result.failure->kind, RunFailureKind::kInvalidSpec);
  EXPECT_EQ(result.failure->message, "invalid RunSpec: x");
  EXPECT_FALSE(result.failure->retryable);
}

TEST(SignalName, NamesKnownSignals) {
  EXPECT_EQ(signal_name(SIGTERM), "SIGTERM");
  EXPECT_EQ(signal_name(SIGKILL), "SIGKILL");
  EXPECT_EQ(signal_name(1000), "signal 1000");
}

}  // namespace
}  // namespace drovar::wardel
