#include "run/run_result.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace drovar {
namespace {

std::string error_of(const char* text) {
  try {
    RunResult::from_json(parse_ordered_json(text));
  } catch (const Error& e) {
    return e.render();
  }
  return "(no error)";
}

TEST(RunResult, EnumNamesRoundTrip) {
  const char* states[] = {"created",    "starting",  "running", "checkpointing", "suspended",
                          "cancelling", "completed", "failed",  "cancelled"};
  for (const char* name : states) {
    auto s = parse_run_state(name);
    ASSERT_TRUE(s) << name;
    EXPECT_STREQ(run_state_name(*s), name);
  }
  const char* kinds[] = {"invalid_spec", "unsupported",       "spawn",         "process_exit",
                         "workload",     "deadline_exceeded", "infrastructure"};
  for (const char* name : kinds) {
    auto k = parse_run_failure_kind(name);
    ASSERT_TRUE(k) << name;
    EXPECT_STREQ(run_failure_kind_name(*k), name);
  }
  EXPECT_FALSE(parse_run_state("Completed"));
  EXPECT_FALSE(parse_run_failure_kind("timeout"));
}

TEST(RunResult, MinimalResultWritesListsAndLeavesOptionalsOut) {
  RunResult r;
  r.run_id = "r";
  r.attempt_id = "a";
  r.state = RunState::kCompleted;
  r.started_at_unix_ms = 1;
  r.finished_at_unix_ms = 2;
  EXPECT_EQ(to_compact(r.to_json()),
            R"({"run_id":"r","attempt_id":"a","lease_epoch":0,"state":"completed",)"
            R"("started_at_unix_ms":1,"finished_at_unix_ms":2,"artifacts":[],"warnings":[]})");
  EXPECT_EQ(to_compact(DelegatedRunOutput{r}.to_json()),
            "{\"result\":" + to_compact(r.to_json()) + "}");
}

TEST(RunResult, FullResultRoundTripsInOrder) {
  RunResult r;
  r.run_id = "r";
  r.attempt_id = "a";
  r.lease_epoch = 4;
  r.state = RunState::kFailed;
  r.started_at_unix_ms = 1000;
  r.finished_at_unix_ms = 2000;
  r.exit_code = -2147483647 - 1;
  r.failure = RunFailure{RunFailureKind::kProcessExit, "exit 1", true};
  r.output = ProcessOutput{"out\n", "err", true, false, std::nullopt};
  r.value = OrderedJson::array({1, 2});
  r.metrics = OrderedJson{{"x", 1.5}};
  r.artifacts = {{"n", "file:///x", "text/plain", "sha256:00"}};
  r.event_stream_ref = "events";
  r.warnings = {"w1", "w2"};
  OrderedJson j = r.to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "run_id", "attempt_id", "lease_epoch", "state", "started_at_unix_ms",
                      "finished_at_unix_ms", "exit_code", "failure", "output", "value", "metrics",
                      "artifacts", "event_stream_ref", "warnings"}));
  EXPECT_EQ(to_compact(j["failure"]), R"({"kind":"process_exit","message":"exit 1","retryable":true})");
  EXPECT_EQ(to_compact(j["output"]),
            R"({"stdout":"out\n","stderr":"err","stdout_truncated":true,"stderr_truncated":false})");
  EXPECT_EQ(to_compact(j["artifacts"]),
            R"([{"name":"n","uri":"file:///x","media_type":"text/plain","digest":"sha256:00"}])");
  EXPECT_EQ(RunResult::from_json(j), r);
  EXPECT_EQ(RunResult::from_json(parse_ordered_json(to_compact(j))), r);
  DelegatedRunOutput d{r};
  EXPECT_EQ(DelegatedRunOutput::from_json(parse_ordered_json(to_pretty(d.to_json()))), d);
}

TEST(RunResult, ReadingRulesFillDefaults) {
  RunResult r = RunResult::from_json(parse_ordered_json(
      R"({"run_id":"r","attempt_id":"a","state":"failed","started_at_unix_ms":0,)"
      R"("finished_at_unix_ms":5,"failure":{"kind":"spawn","message":"m"},"output":{},)"
      R"("artifacts":[{"name":"n","uri":"u"}],"future_field":{"x":1}})"));
  EXPECT_EQ(r.lease_epoch, 0u);
  EXPECT_EQ(r.state, RunState::kFailed);
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->kind, RunFailureKind::kSpawn);
  EXPECT_FALSE(r.failure->retryable);
  EXPECT_EQ(r.output, ProcessOutput{});
  ASSERT_EQ(r.artifacts.size(), 1u);
  EXPECT_EQ(r.artifacts[0].media_type, "");
  EXPECT_FALSE(r.exit_code);
  EXPECT_FALSE(r.value);
  EXPECT_FALSE(r.metrics);
  EXPECT_TRUE(r.warnings.empty());
}

TEST(RunResult, ReadingErrorsNameTheField) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"attempt_id":"a","state":"failed","started_at_unix_ms":1,"finished_at_unix_ms":2})",
       "missing field `run_id`"},
      {R"({"run_id":"r","state":"failed","started_at_unix_ms":1,"finished_at_unix_ms":2})",
       "missing field `attempt_id`"},
      {R"({"run_id":"r","attempt_id":"a","started_at_unix_ms":1,"finished_at_unix_ms":2})",
       "missing field `state`"},
      {R"({"run_id":"r","attempt_id":"a","state":"x","started_at_unix_ms":1,"finished_at_unix_ms":2})",
       "unknown variant `x` for `state`"},
      {R"({"run_id":"r","attempt_id":"a","state":"failed","finished_at_unix_ms":2})",
       "missing field `started_at_unix_ms`"},
      {R"({"run_id":"r","attempt_id":"a","state":"failed","started_at_unix_ms":1})",
       "missing field `finished_at_unix_ms`"},
      {R"({"run_id":"r","attempt_id":"a","state":"failed","started_at_unix_ms":1.5,"finished_at_unix_ms":2})",
       "invalid type for `started_at_unix_ms`: expected an unsigned integer"},
      {R"({"run_id":"r","attempt_id":"a","state":"failed","started_at_unix_ms":1,"finished_at_unix_ms":2,)"
       R"("exit_code":2147483648})",
       "invalid type for `exit_code`: expected an integer from -2147483648 to 2147483647"},
      {R"({"run_id":"r","attempt_id":"a","state":"failed","started_at_unix_ms":1,"finished_at_unix_ms":2,)"
       R"("failure":{"message":"m"}})",
       "`failure`: missing field `kind`"},
      {R"({"run_id":"r","attempt_id":"a","state":"failed","started_at_unix_ms":1,"finished_at_unix_ms":2,)"
       R"("failure":{"kind":"oops","message":"m"}})",
       "`failure`: unknown variant `oops` for `kind`"},
      {R"({"run_id":"r","attempt_id":"a","state":"failed","started_at_unix_ms":1,"finished_at_unix_ms":2,)"
       R"("artifacts":[{"name":"n"}]})",
       "`artifacts`[0]: missing field `uri`"},
      {R"({"run_id":"r","attempt_id":"a","state":"failed","started_at_unix_ms":1,"finished_at_unix_ms":2,)"
       R"("metrics":[1]})",
       "invalid type for `metrics`: expected a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(error_of(c.json), c.error);
  }
  try {
    DelegatedRunOutput::from_json(parse_ordered_json(R"({"result":{"run_id":"r"}})"));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "`result`: missing field `attempt_id`");
  }
  EXPECT_THROW(DelegatedRunOutput::from_json(parse_ordered_json("{}")), Error);
}

}  // namespace
}  // namespace drovar
