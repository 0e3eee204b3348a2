#include "cli/args.h"

#include <sstream>

#include <gtest/gtest.h>

#include "cli/test_env.h"

namespace drovar {
namespace {

struct Parsed {
  ParseOutcome outcome;
  std::string out;
  std::string err;

  const DrovarArgs& run() const { return std::get<DrovarArgs>(std::get<Cli>(outcome).command); }
  const ProduceArgs& produce() const {
    return std::get<ProduceArgs>(std::get<Cli>(outcome).command);
  }
  int exit_status() const { return std::get<ExitNow>(outcome).status; }
};

// Every variable the parser falls back to, cleared so the host's own
// environment cannot leak into a test.
class ArgsTest : public ::testing::Test {
 protected:
  ArgsTest() {
    for (const char* name : {"TRESSEL_DROVAR_CONTROL_URI", "TRESSEL_PYTHON", "TRESSEL_WARDEL_BIN",
                             "TRESSEL_ANNALET_BIN", "TRESSEL_OBSERVE", "TRESSEL_OBSERVE_FILE"}) {
      env_.set(name, std::nullopt);
    }
  }

  static Parsed parse(std::vector<std::string> args) {
    std::ostringstream out, err;
    ParseOutcome outcome = parse_command_line(args, out, err);
    return {std::move(outcome), out.str(), err.str()};
  }

  ScopedEnv env_;
};

using Strings = std::vector<std::string>;

TEST_F(ArgsTest, RunDefaults) {
  auto p = parse({"run", "plan.py"});
  const DrovarArgs& a = p.run();
  EXPECT_EQ(a.script, "plan.py");
  EXPECT_FALSE(a.check);
  EXPECT_EQ(a.workers, 4u);
  EXPECT_EQ(a.per_worker, 1u);
  EXPECT_FALSE(a.max_inflight.has_value());
  EXPECT_EQ(a.retries, 2u);
  EXPECT_FALSE(a.sink.has_value());
  EXPECT_FALSE(a.control_uri.has_value());
  EXPECT_EQ(a.lease_ttl_ms, 30000u);
  EXPECT_EQ(a.python, "python3");
  EXPECT_EQ(a.wardel_binary, "wardel");
  EXPECT_EQ(a.annalet_binary, "annalet");
  EXPECT_FALSE(a.results.has_value());
  EXPECT_EQ(a.limit, 0u);
  EXPECT_FALSE(a.observe);
  EXPECT_FALSE(a.observe_file.has_value());
  EXPECT_TRUE(a.script_args.empty());
}

TEST_F(ArgsTest, EverythingAfterDoubleDashGoesToThePlanVerbatim) {
  auto p = parse(
      {"run", "-w", "2", "plan.py", "--", "--model", "x", "--n", "2", "--resume", "--", "-v"});
  EXPECT_EQ(p.run().script_args, (Strings{"--model", "x", "--n", "2", "--resume", "--", "-v"}));
  EXPECT_FALSE(p.run().resume);
  EXPECT_FALSE(p.run().verbose);
  EXPECT_EQ(p.run().workers, 2u);
}

TEST_F(ArgsTest, RepeatableOptionsCollectSplitAndStopAtTheirValue) {
  // The repeatable options sit right before the positional and "--": neither
  // may be swallowed as one of their values.
  auto p = parse({"run", "--worker-label", "gpu,fast", "--rerun-failed", "execute,infra",
                  "--worker-label", "a100", "-E", "/x", "--pythonpath", "y,z", "plan.py",
                  "--rerun-failed", "cancelled", "--", "arg"});
  const DrovarArgs& a = p.run();
  EXPECT_EQ(a.script, "plan.py");
  EXPECT_EQ(a.worker_label, (Strings{"gpu", "fast", "a100"}));
  EXPECT_EQ(a.rerun_failed, (Strings{"execute", "infra", "cancelled"}));
  EXPECT_EQ(a.pythonpath, (Strings{"/x", "y,z"}));
  EXPECT_EQ(a.script_args, (Strings{"arg"}));
}

TEST_F(ArgsTest, ValuesOfEveryKind) {
  auto p = parse({"run",
                  "plan.py",
                  "--check",
                  "--per-worker",
                  "0",
                  "--max-inflight",
                  "0",
                  "--retries",
                  "4294967295",
                  "--sink",
                  "/data/s",
                  "--control-uri",
                  "file:///c",
                  "--lease-ttl-ms",
                  "999",
                  "--job-id",
                  "j",
                  "--resume",
                  "--python",
                  "/py",
                  "--annalet-binary",
                  "/an",
                  "--results",
                  "summary",
                  "--limit",
                  "3",
                  "--observe",
                  "--observe-file",
                  "o.ndjson",
                  "--observe-json",
                  "-v",
                  "-w",
                  "010"});
  const DrovarArgs& a = p.run();
  EXPECT_TRUE(a.check);
  EXPECT_EQ(a.per_worker, 0u);
  EXPECT_EQ(a.max_inflight, std::optional<std::uint64_t>(0));
  EXPECT_EQ(a.retries, 4294967295u);
  EXPECT_EQ(a.sink, std::optional<std::filesystem::path>("/data/s"));
  EXPECT_EQ(a.control_uri, std::optional<std::string>("file:///c"));
  EXPECT_EQ(a.lease_ttl_ms, 999u);
  EXPECT_EQ(a.job_id, std::optional<std::string>("j"));
  EXPECT_TRUE(a.resume);
  EXPECT_EQ(a.python, "/py");
  EXPECT_EQ(a.annalet_binary, "/an");
  EXPECT_EQ(a.results, std::optional<ResultsMode>(ResultsMode::kSummary));
  EXPECT_EQ(a.limit, 3u);
  EXPECT_TRUE(a.observe);
  EXPECT_EQ(a.observe_file, std::optional<std::filesystem::path>("o.ndjson"));
  EXPECT_TRUE(a.observe_json);
  EXPECT_TRUE(a.verbose);
  EXPECT_EQ(a.workers, 10u) << "decimal, never octal";
}

TEST_F(ArgsTest, OptionBeatsEnvironmentWhichBeatsDefault) {
  env_.set("TRESSEL_WARDEL_BIN", "/env/wardel")
      .set("TRESSEL_PYTHON", "/env/python")
      .set("TRESSEL_DROVAR_CONTROL_URI", "/env/control")
      .set("TRESSEL_OBSERVE_FILE", "/env/obs");
  auto from_env = parse({"run", "plan.py"});
  EXPECT_EQ(from_env.run().wardel_binary, "/env/wardel");
  EXPECT_EQ(from_env.run().python, "/env/python");
  EXPECT_EQ(from_env.run().control_uri, std::optional<std::string>("/env/control"));
  EXPECT_EQ(from_env.run().observe_file, std::optional<std::filesystem::path>("/env/obs"));
  EXPECT_EQ(from_env.run().annalet_binary, "annalet");

  auto from_flag = parse({"run", "--wardel-binary", "/flag/wardel", "plan.py"});
  EXPECT_EQ(from_flag.run().wardel_binary, "/flag/wardel");

  auto produce = parse({"produce", "p.py", "-o", "out"});
  EXPECT_EQ(produce.produce().wardel_binary, "/env/wardel");
  EXPECT_EQ(produce.produce().python, "/env/python");
}

TEST_F(ArgsTest, ObserveEnvironmentValue) {
  struct Case {
    const char* value;
    bool observe;
  };
  for (const Case& c : {Case{"1", true}, Case{"true", true}, Case{"yes", true}, Case{"maybe", true},
                        Case{"", false}, Case{"0", false}, Case{"FALSE", false}, Case{"No", false},
                        Case{"off", false}, Case{"n", false}, Case{"F", false}}) {
    SCOPED_TRACE(c.value);
    env_.set("TRESSEL_OBSERVE", c.value);
    EXPECT_EQ(parse({"run", "plan.py"}).run().observe, c.observe);
    EXPECT_TRUE(parse({"run", "--observe", "plan.py"}).run().observe);
  }
  env_.set("TRESSEL_OBSERVE", "1");
  EXPECT_FALSE(parse({"run", "--observe=false", "plan.py"}).run().observe)
      << "the command line wins over the environment";
}

TEST_F(ArgsTest, ProduceArguments) {
  auto p = parse({"produce", "-j", "8", "--no-capture", "--cluster-network-limit", "10mbps",
                  "--batch-id", "b", "planner.py", "--output", "out", "--", "--seed", "1"});
  const ProduceArgs& a = p.produce();
  EXPECT_EQ(a.planner, "planner.py");
  EXPECT_EQ(a.output, "out");
  EXPECT_EQ(a.parallelism, 8u);
  EXPECT_TRUE(a.no_capture);
  EXPECT_EQ(a.cluster_network_limit, std::optional<std::string>("10mbps"));
  EXPECT_EQ(a.batch_id, std::optional<std::string>("b"));
  EXPECT_EQ(a.planner_args, (Strings{"--seed", "1"}));
  EXPECT_EQ(parse({"produce", "p.py", "-o", "o"}).produce().parallelism, 4u);
}

TEST_F(ArgsTest, UsageErrorsExitTwoWithMessageAndHint) {
  struct Case {
    Strings args;
    const char* message;
  };
  const Case cases[] = {
      {{}, "error: a subcommand is required but one was not provided"},
      {{"--verbose"}, "--verbose"},
      {{"run", "plan.py", "--results", "verbose"}, "{ndjson,summary,quiet}"},
      {{"run", "plan.py", "-w", "-1"}, "--workers"},
      {{"run", "plan.py", "--workers=-1"}, "--workers"},
      {{"run", "plan.py", "-w", "x"}, "--workers"},
      {{"run", "plan.py", "-w", ""}, "--workers"},
      {{"run", "plan.py", "--max-inflight", "+3"}, "--max-inflight"},
      {{"run", "plan.py", "--lease-ttl-ms", "1e3"}, "--lease-ttl-ms"},
      {{"run", "plan.py", "--retries", "4294967296"}, "--retries"},
      {{"run", "plan.py", "--limit", "18446744073709551616"}, "--limit"},
      {{"run", "plan.py", "--per-worker", "0x10"}, "--per-worker"},
      {{"run", "plan.py", "extra"}, "\"extra\""},
      {{"run", "-v"}, "script"},
      {{"run", "plan.py", "--sink"}, "--sink"},
      {{"run", "plan.py", "-j", "2"}, "-j"},
      {{"produce", "p.py"}, "--output"},
      {{"produce", "p.py", "-o", "o", "stray"}, "\"stray\""},
      {{"produce", "p.py", "-o", "o", "-j", "-2"}, "--parallelism"},
      {{"produce", "p.py", "-o", "o", "--cluster-network-limit", "10 mbit"},
       "invalid bandwidth `10 mbit`; use e.g. `10mbps` or `2mb/s`"},
      {{"produce", "p.py", "-o", "o", "--cluster-network-limit", "0kb/s"},
       "bandwidth must be greater than zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto p = parse(c.args);
    EXPECT_EQ(p.exit_status(), 2);
    EXPECT_NE(p.err.find(c.message), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("--help"), std::string::npos) << p.err;
    EXPECT_EQ(p.out, "");
  }
}

TEST_F(ArgsTest, HelpAndVersionGoToStdoutWithStatusZero) {
  auto version = parse({"--version"});
  EXPECT_EQ(version.exit_status(), 0);
  EXPECT_EQ(version.out, "drovar 0.3.0\n");
  for (const Strings& args :
       {Strings{"--help"}, Strings{"run", "--help"}, Strings{"run", "plan.py", "-h", "--", "x"},
        Strings{"produce", "--help"}}) {
    auto help = parse(args);
    EXPECT_EQ(help.exit_status(), 0);
    EXPECT_NE(help.out.find("Usage"), std::string::npos);
    EXPECT_EQ(help.err, "");
  }
}

}  // namespace
}  // namespace drovar
