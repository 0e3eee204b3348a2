#include "cli/run_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <map>

#include "base/fs.h"
#include "cli/test_env.h"

namespace drovar {
namespace {

using Strings = std::vector<std::string>;
using Env = std::map<std::string, std::string>;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

EnvLookup fake_env(Env values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

DrovarArgs plan_args(std::string script = "plan.py") {
  DrovarArgs a;
  a.script = std::move(script);
  return a;
}

TEST(RunSettings, JobId) {
  struct Case {
    std::optional<std::string> job_id;
    std::optional<std::string> sink;
    std::string script;
    std::string expected;
  };
  const Case cases[] = {
      {"given", "/data/job-42", "plan.py", "given"},
      {"", std::nullopt, "plan.py", ""},
      {std::nullopt, std::nullopt, "plan.py", "plan"},
      {std::nullopt, std::nullopt, "/w/x/plan.py", "plan"},
      {std::nullopt, "/data/job-42", "plan.py", "job-42"},
      {std::nullopt, "/data/job-42/", "plan.py", "job-42"},
      {std::nullopt, "/data/job-42/.", "plan.py", "job-42"},
      {std::nullopt, "relative", "plan.py", "relative"},
      {std::nullopt, "/", "plan.py", "plan"},
      {std::nullopt, ".", "plan.py", "plan"},
      {std::nullopt, "/data/..", "plan.py", "plan"},
      {std::nullopt, "/data/bad\xff", "plan.py", "plan"},
      {std::nullopt, "/data/caf\xc3\xa9", "plan.py", "caf\xc3\xa9"},
      {std::nullopt, std::nullopt, "plan.tar.gz", "plan.tar"},
      {std::nullopt, std::nullopt, "plan", "plan"},
      {std::nullopt, std::nullopt, ".plan", ".plan"},
      {std::nullopt, std::nullopt, "dir/\xc0\xaf.py", "drovar"},
      {std::nullopt, std::nullopt, "/", "drovar"},
      {std::nullopt, "/", "", "drovar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sink.value_or("-") + " | " + c.script);
    DrovarArgs a = plan_args(c.script);
    a.job_id = c.job_id;
    if (c.sink) a.sink = *c.sink;
    EXPECT_EQ(derive_run_settings(a, fake_env({})).job_id, c.expected);
  }
}

TEST(RunSettings, SlotsAndInflightCap) {
  struct Case {
    std::uint64_t workers;
    std::uint64_t per_worker;
    std::optional<std::uint64_t> max_inflight;
    Env env;
    std::uint64_t slots;
    std::uint64_t cap;
    bool torchrun;
  };
  const Case cases[] = {
      {4, 1, std::nullopt, {}, 1, 4, false},
      {3, 0, std::nullopt, {}, 1, 3, false},
      {0, 5, std::nullopt, {}, 5, 1, false},
      {4, 2, 0, {}, 2, 0, false},
      {4, 2, 7, {{"RANK", "0"}, {"WORLD_SIZE", "2"}}, 2, 7, true},
      {9, 3, std::nullopt, {{"RANK", "1"}, {"WORLD_SIZE", "2"}}, 3, 6, true},
      {9, 3, std::nullopt, {{"RANK", "not-a-number"}}, 3, 12, true},
      {9, 3, std::nullopt, {{"RANK", ""}, {"WORLD_SIZE", "two"}}, 3, 12, true},
      {9, 3, std::nullopt, {{"RANK", "0"}, {"WORLD_SIZE", "-2"}}, 3, 12, true},
      {9, 1, std::nullopt, {{"RANK", "0"}, {"WORLD_SIZE", "0"}}, 1, 1, true},
      {9, 1, std::nullopt, {{"WORLD_SIZE", "2"}}, 1, 9, false},
      {kMax, 2, std::nullopt, {}, 2, kMax, false},
      {3, kMax, std::nullopt, {{"RANK", "0"}, {"WORLD_SIZE", "3"}}, kMax, kMax, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.workers) + "x" + std::to_string(c.per_worker));
    DrovarArgs a = plan_args();
    a.workers = c.workers;
    a.per_worker = c.per_worker;
    a.max_inflight = c.max_inflight;
    RunSettings s = derive_run_settings(a, fake_env(c.env));
    EXPECT_EQ(s.per_worker, c.slots);
    EXPECT_EQ(s.inflight_cap, c.cap);
    EXPECT_EQ(s.torchrun, c.torchrun);
  }
}

TEST(RunSettings, ObservationAndResultMode) {
  struct Case {
    bool observe;
    bool observe_file;
    bool observe_json;
    std::optional<ResultsMode> results;
    bool observing;
    ResultsMode mode;
  };
  const Case cases[] = {
      {false, false, false, std::nullopt, false, ResultsMode::kNdjson},
      {true, false, false, std::nullopt, true, ResultsMode::kQuiet},
      {false, true, false, std::nullopt, true, ResultsMode::kQuiet},
      {false, false, true, std::nullopt, true, ResultsMode::kQuiet},
      {true, false, false, ResultsMode::kNdjson, true, ResultsMode::kNdjson},
      {false, false, false, ResultsMode::kSummary, false, ResultsMode::kSummary},
      {false, false, false, ResultsMode::kQuiet, false, ResultsMode::kQuiet},
  };
  for (const Case& c : cases) {
    DrovarArgs a = plan_args();
    a.observe = c.observe;
    if (c.observe_file) a.observe_file = "obs.ndjson";
    a.observe_json = c.observe_json;
    a.results = c.results;
    RunSettings s = derive_run_settings(a, fake_env({}));
    EXPECT_EQ(s.observe, c.observing);
    EXPECT_EQ(s.results, c.mode) << to_string(s.results);
  }
}

TEST(RunSettings, RerunKindsAndPythonpathEntries) {
  DrovarArgs a = plan_args("/p/q/plan.py");
  a.rerun_failed = {"infra", "execute"};
  a.pythonpath = {"/x", "rel"};
  RunSettings s = derive_run_settings(a, fake_env({}));
  EXPECT_EQ(s.rerun_kinds, (Strings{"infra", "execute"}));
  EXPECT_EQ(s.pythonpath_entries, (Strings{"/p/q", "/x", "rel"}));
  EXPECT_EQ(derive_run_settings(plan_args("plan.py"), fake_env({})).pythonpath_entries,
            (Strings{""}));
}

TEST(RunSettings, ConsistencyRules) {
  struct Case {
    bool sink;
    bool resume;
    bool control_uri;
    Strings rerun;
    std::uint64_t lease_ttl_ms;
    std::optional<std::string> sinkless;
    std::optional<std::string> rerun_rule;
    std::optional<std::string> lease;
  };
  const std::string kResume = "--resume requires --sink DIR";
  const std::string kControl = "--control-uri requires --sink DIR for the durable result journal";
  const std::string kRerun = "--rerun-failed requires --resume --sink DIR";
  const Case cases[] = {
      {false, false, false, {}, 30000, {}, {}, {}},
      {false, true, false, {}, 30000, kResume, {}, {}},
      {false, true, true, {}, 30000, kResume, {}, {}},
      {false, false, true, {}, 30000, kControl, {}, {}},
      {false, false, false, {"execute"}, 30000, {}, kRerun, {}},
      {false, true, false, {"execute"}, 30000, kResume, kRerun, {}},
      {true, false, false, {"execute"}, 30000, {}, kRerun, {}},
      {true, true, true, {"execute", "infra", "cancelled"}, 1000, {}, {}, {}},
      {true,
       true,
       false,
       {"timeout"},
       30000,
       {},
       "--rerun-failed expects execute, infra, or cancelled (got \"timeout\")",
       {}},
      {true,
       true,
       false,
       {"execute", "Infra", "bogus"},
       30000,
       {},
       "--rerun-failed expects execute, infra, or cancelled (got \"Infra\")",
       {}},
      {true,
       true,
       false,
       {"a\"b\\"},
       30000,
       {},
       "--rerun-failed expects execute, infra, or cancelled (got \"a\\\"b\\\\\")",
       {}},
      {true,
       true,
       false,
       {""},
       30000,
       {},
       "--rerun-failed expects execute, infra, or cancelled (got \"\")",
       {}},
      {true, false, false, {}, 999, {}, {}, "lease TTL must be at least 1000ms; got 999ms"},
      {true, false, false, {}, 0, {}, {}, "lease TTL must be at least 1000ms; got 0ms"},
      {false, false, false, {}, 0, {}, {}, {}},
  };
  for (const Case& c : cases) {
    DrovarArgs a = plan_args();
    if (c.sink) a.sink = "/data/s";
    a.resume = c.resume;
    if (c.control_uri) a.control_uri = "/c";
    a.rerun_failed = c.rerun;
    a.lease_ttl_ms = c.lease_ttl_ms;
    SCOPED_TRACE(testing::PrintToString(c.rerun) + (c.sink ? " sink" : "") +
                 (c.resume ? " resume" : ""));
    EXPECT_EQ(check_sinkless_rules(a), c.sinkless);
    EXPECT_EQ(check_rerun_rules(a), c.rerun_rule);
    EXPECT_EQ(check_lease_ttl(a), c.lease);
  }
}

TEST(RunSettings, MergePythonpath) {
  // Paths under /real resolve to /resolved; everything else does not exist.
  auto resolve = [](const std::string& entry) -> std::optional<std::string> {
    if (entry.rfind("/real", 0) == 0) return "/resolved" + entry.substr(5);
    if (entry == "link-to-a") return "/a";
    return std::nullopt;
  };
  struct Case {
    std::optional<std::string> existing;
    Strings entries;
    std::optional<std::string> merged;
  };
  const Case cases[] = {
      {"/a::/b", {"/p", "/a", "/missing"}, "/a:/b:/p:/missing"},
      {std::nullopt, {"/real/x", "/real/x", "/y"}, "/resolved/x:/y"},
      {"/a", {"link-to-a", "/real/a"}, "/a:/resolved/a"},
      {":/b:/b:", {}, "/b"},
      {"", {}, std::nullopt},
      {"::", {}, std::nullopt},
      {std::nullopt, {}, std::nullopt},
      {"/a", {"/with:colon"}, std::nullopt},
      {"/a", {"/real/x:y"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing.value_or("(unset)") + " + " + testing::PrintToString(c.entries));
    EXPECT_EQ(merge_pythonpath(c.existing, c.entries, resolve), c.merged);
  }
}

TEST(RunSettings, CanonicalEntryFollowsLinksAndKeepsTheMissing) {
  TempDir dir = TempDir::create("drovar-settings-test-");
  auto real = std::filesystem::canonical(dir.path());
  std::filesystem::create_directory(real / "target");
  std::filesystem::create_directory_symlink(real / "target", real / "link");
  EXPECT_EQ(canonical_entry((real / "link").native()), (real / "target").native());
  EXPECT_EQ(canonical_entry((real / "missing").native()), std::nullopt);
  // A bare plan file name lives in the current directory, and children that
  // run elsewhere must still find it.
  EXPECT_EQ(canonical_entry(""), std::filesystem::current_path().native());
  EXPECT_EQ(merge_pythonpath(std::nullopt, {(real / "link").native(), (real / "target").native()}),
            (real / "target").native());
}

TEST(RunSettings, JobFactsAndTheChildrensEnvironment) {
  using Env = std::map<std::string, std::string>;
  DrovarArgs ephemeral = plan_args("/p/plan.py");
  EXPECT_EQ(job_environment(job_facts(ephemeral, derive_run_settings(ephemeral, fake_env({})))),
            (Env{{"TRESSEL_DROVAR_JOB_ID", "plan"}}));

  DrovarArgs durable = plan_args();
  durable.sink = "/data/job-42/";
  durable.worker_label = {"gpu", "fast", "a100"};
  JobFacts facts = job_facts(durable, derive_run_settings(durable, fake_env({})));
  EXPECT_EQ(facts.job_id, "job-42");
  EXPECT_EQ(job_environment(facts), (Env{{"TRESSEL_DROVAR_JOB_ID", "job-42"},
                                         {"TRESSEL_DROVAR_OUTPUT_DIR", "/data/job-42/"},
                                         {"TRESSEL_DROVAR_WORKER_LABELS", "gpu,fast,a100"}}));
}

// A launcher may set labels (or the output directory) in drovar's own
// environment; they must reach the workers unless an option says otherwise.
// The job id is always the run's own.
TEST(RunSettings, InheritedJobVariablesReachTheWorkersUnlessAnOptionWins) {
  struct Case {
    const char* name;
    Env env;
    std::optional<std::string> sink;
    Strings labels;
    JobFacts expected;
  };
  const Env inherited{{"TRESSEL_DROVAR_JOB_ID", "outer"},
                      {"TRESSEL_DROVAR_OUTPUT_DIR", "/outer/out"},
                      {"TRESSEL_DROVAR_WORKER_LABELS", " gpu,,a100 "}};
  const Case cases[] = {
      {"nothing inherited", {}, std::nullopt, {}, {"plan", std::nullopt, std::nullopt}},
      {"inherited only", inherited, std::nullopt, {}, {"plan", "/outer/out", " gpu,,a100 "}},
      {"options win", inherited, "/data/job-42", {"cpu"}, {"job-42", "/data/job-42", "cpu"}},
      {"empty labels inherited",
       {{"TRESSEL_DROVAR_WORKER_LABELS", ""}},
       std::nullopt,
       {},
       {"plan", std::nullopt, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DrovarArgs args = plan_args("/p/plan.py");
    if (c.sink) args.sink = *c.sink;
    args.worker_label = c.labels;
    JobFacts facts = job_facts(args, derive_run_settings(args, fake_env(c.env)));
    EXPECT_EQ(facts.job_id, c.expected.job_id);
    EXPECT_EQ(facts.output_dir, c.expected.output_dir);
    EXPECT_EQ(facts.worker_labels, c.expected.worker_labels);
  }
}

}  // namespace
}  // namespace drovar
