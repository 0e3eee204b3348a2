#include "produce/production.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "produce/produce.h"

namespace drovar {
namespace {

std::string error_of(auto&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.render();
  }
  return "";
}

TrajectoryProductionRun run(std::string id, std::string agent = "a",
                            std::vector<std::string> command = {"true"}) {
  return TrajectoryProductionRun{std::move(id), std::move(agent), std::move(command), {}, {}};
}

TEST(Production, PathSafeSegments) {
  for (const char* ok : {"a", "run-1", " a b ", "..a", "a.."})
    EXPECT_TRUE(is_path_safe_segment(ok)) << ok;
  for (const char* bad : {"", "  ", ".", "..", " .. ", "a/b", "a\\b", "/"}) {
    EXPECT_FALSE(is_path_safe_segment(bad)) << bad;
  }
}

TEST(Production, RunsAreRefusedAtTheirFirstFault) {
  struct Case {
    const char* name;
    std::vector<TrajectoryProductionRun> runs;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"fine", {run("a"), run("b")}, ""},
      {"slash", {run("a"), run("a/b")}, "run id must be one non-empty path-safe segment"},
      {"dot", {run(".")}, "run id must be one non-empty path-safe segment"},
      {"empty id", {run("")}, "run id must be one non-empty path-safe segment"},
      {"blank agent", {run("x", "  ")}, "production run x has an empty agent"},
      {"no command", {run("x", "a", {})}, "production run x has an empty command"},
      {"blank program", {run("x", "a", {" ", "arg"})}, "production run x has an empty command"},
      {"duplicate", {run("x"), run("y"), run("x")}, "duplicate production run id x"},
      {"nul",
       {run("ok"), run(std::string("a\0b", 3))},
       R"(production run id "a\u0000b" holds a NUL byte, which no file name can hold)"},
      {"report",
       {run("production-report.json")},
       R"(production run id "production-report.json" is the name of the batch report in the output root)"},
      {"report temporary",
       {run(".production-report.json.12-1.tmp")},
       R"(production run id ".production-report.json.12-1.tmp" is the name of the batch report in the output root)"},
      {"longest name", {run(std::string(255, 'x'))}, ""},
      {"too long",
       {run(std::string(256, 'x'))},
       "production run id \"" + std::string(256, 'x') +
           "\" is 256 bytes long; a workspace name may have at most 255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { check_runs(c.runs); }), c.error);
  }
}

TEST(Production, ManifestDecodingAndChecks) {
  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"batch_id": "b", "runs": [{"id": "r", "agent": "a", "command": ["x"]}]})", ""},
      {R"({"schema_version": 2, "batch_id": "b", "runs": [{"id": "r", "command": ["x"]}]})",
       "unsupported production manifest schema 2; expected 1"},
      {R"({"batch_id": "b", "runs": []})", "production manifest must contain at least one run"},
      {R"({"runs": []})", "missing field `batch_id`"},
      {R"({"batch_id": "b", "runs": [{"id": "r", "command": "x"}]})", "runs[0]: "},
      {R"({"batch_id": "b", "runs": [{"id": "r", "command": ["x"], "env": {"K": 1}}]})",
       "runs[0]: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error = error_of(
        [&] { check_manifest(BatchProductionManifest::from_json(parse_ordered_json(c.text))); });
    if (std::string(c.error).empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
  }
  auto manifest = BatchProductionManifest::from_json(parse_ordered_json(
      R"({"batch_id": "b", "runs": [{"id": "r", "command": ["x", "-v"], "cwd": "/w",
          "env": {"K": "V"}}]})"));
  EXPECT_EQ(manifest.schema_version, 1u);
  ASSERT_EQ(manifest.runs.size(), 1u);
  EXPECT_EQ(manifest.runs[0].agent, "");  // absent, left for validation to refuse
  EXPECT_EQ(manifest.runs[0].cwd, "/w");
  EXPECT_EQ(manifest.runs[0].env.at("K"), "V");
}

TEST(Production, ReportIsSortedBytewiseAndCounts) {
  std::vector<ProductionRunOutcome> outcomes = {
      {"b", "b", "/o/b", "failed", 3, "exit 3"},
      {"B", "B", "/o/B", "completed", 0, std::nullopt},
      {"\xc3\xa9", "\xc3\xa9", "/o/e", "completed", std::nullopt, std::nullopt},
      {"a", "a", "/o/a", "cancelled", std::nullopt, "cancelled"},
  };
  OrderedJson report = build_report("batch", 2, outcomes).to_json();
  EXPECT_EQ(
      to_compact(report),
      R"({"schema_version":1,"batch_id":"batch","requested_parallelism":2,"total":4,)"
      R"("completed":2,"failed":2,"runs":[)"
      R"({"run_id":"B","task_id":"B","workspace":"/o/B","state":"completed","exit_code":0},)"
      R"({"run_id":"a","task_id":"a","workspace":"/o/a","state":"cancelled","failure":"cancelled"},)"
      R"({"run_id":"b","task_id":"b","workspace":"/o/b","state":"failed","exit_code":3,"failure":"exit 3"},)"
      "{\"run_id\":\"\xc3\xa9\",\"task_id\":\"\xc3\xa9\",\"workspace\":\"/o/"
      "e\",\"state\":\"completed\"}]}");
}

TEST(Production, RunSpecOfAProductionRun) {
  TrajectoryProductionRun r{"r1", "agent-x", {"prog", "a1", "a2"}, "/work", {{"K", "V"}}};
  SupervisorBootstrap bootstrap{"tcp://127.0.0.1:1", "tok", 5,           500,
                                std::nullopt,        15000, std::nullopt};
  OrderedJson spec = build_production_run_spec(r, "b1", bootstrap).to_json();
  EXPECT_EQ(spec["run_id"], "r1");
  EXPECT_EQ(spec["task_id"], "r1");
  EXPECT_EQ(spec["lease_epoch"], 0);
  EXPECT_EQ(spec["parent_run_id"], "drovar-batch-b1");
  EXPECT_EQ(to_compact(spec["agent"]), R"({"name":"agent-x"})");
  EXPECT_EQ(to_compact(spec["invocation"]),
            R"({"process":{"program":"prog","args":["a1","a2"],"cwd":"/work","env":{"K":"V"},)"
            R"("inherit_env":true,"stdin":"inherit","stdout":"capture","stderr":"capture"}})");
  EXPECT_TRUE(spec["input"].is_null());
  EXPECT_EQ(spec["supervisor"]["token"], "tok");
  EXPECT_EQ(to_compact(spec["metadata"]),
            R"({"drovar.batch_id":"b1","drovar.scope":"trajectory-production"})");
}

}  // namespace
}  // namespace drovar
