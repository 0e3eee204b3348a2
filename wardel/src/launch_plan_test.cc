#include "wardel/src/launch_plan.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace drovar::wardel {
namespace {

using Strings = std::vector<std::string>;

TEST(AssembleEnvironment, OverridesReplaceInheritedVariablesOrStandAlone) {
  const Strings own = {"PATH=/bin", "HOME=/root", "KEEP=1"};
  OrderedJson overrides = OrderedJson::parse(R"({"HOME": "/work", "NEW": "x=y"})");
  EXPECT_EQ(assemble_environment(own, overrides, true),
            (Strings{"PATH=/bin", "KEEP=1", "HOME=/work", "NEW=x=y"}));
  EXPECT_EQ(assemble_environment(own, overrides, false), (Strings{"HOME=/work", "NEW=x=y"}));
  EXPECT_EQ(assemble_environment(own, OrderedJson::object(), false), Strings{});
}

TEST(EnvironmentValue, MatchesWholeNamesOnly) {
  const Strings env = {"PATHX=/no", "PATH=/yes", "EMPTY="};
  EXPECT_EQ(environment_value(env, "PATH"), "/yes");
  EXPECT_EQ(environment_value(env, "EMPTY"), "");
  EXPECT_EQ(environment_value(env, "PAT"), std::nullopt);
}

TEST(ProgramCandidates, SearchesPathEntriesUnlessTheProgramHasASlash) {
  struct Case {
    std::string program;
    std::string path;
    Strings candidates;
  };
  const Case cases[] = {
      {"sh", "/usr/bin:/bin/", {"/usr/bin/sh", "/bin/sh"}},
      {"sh", ":/bin::", {"/bin/sh"}},
      {"sh", "", {}},
      {"./run.sh", "/bin", {"./run.sh"}},
      {"/bin/sh", "/usr/bin", {"/bin/sh"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(program_candidates(c.program, c.path), c.candidates) << c.program << " " << c.path;
  }
}

TEST(ResourceLimitRequests, MapsEachLimitAndRoundsCpuTimeUp) {
  ResourceLimits limits;
  limits.memory_bytes = 1 << 30;
  limits.processes = 64;
  limits.open_files = 128;
  limits.file_size_bytes = 4096;
  limits.cpu_time_ms = 1500;
  auto requests = resource_limit_requests(limits);
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].resource, RLIMIT_AS);
  EXPECT_EQ(requests[0].value, 1u << 30);
  EXPECT_EQ(requests[1].resource, RLIMIT_NPROC);
  EXPECT_EQ(requests[2].resource, RLIMIT_CPU);
  EXPECT_EQ(requests[2].value, 2u);
  EXPECT_EQ(requests[3].resource, RLIMIT_NOFILE);
  EXPECT_EQ(requests[4].resource, RLIMIT_FSIZE);

  for (auto [ms, seconds] :
       {std::pair<std::uint64_t, std::uint64_t>{0, 0}, {1, 1}, {1000, 1}, {1001, 2}}) {
    ResourceLimits cpu;
    cpu.cpu_time_ms = ms;
    EXPECT_EQ(resource_limit_requests(cpu).at(0).value, seconds) << ms;
  }
  EXPECT_TRUE(resource_limit_requests(ResourceLimits{}).empty());
}

TEST(MakeLaunchPlan, SearchesTheWorkloadsOwnPathFirst) {
  ProcessInvocation invocation;
  invocation.program = "tool";
  invocation.args = {"-v"};
  invocation.inherit_env = false;
  const Strings own = {"PATH=/own"};

  LaunchPlan plan = make_launch_plan(invocation, {}, own);
  EXPECT_EQ(plan.candidates, Strings{"/own/tool"});
  EXPECT_EQ(plan.argv, (Strings{"tool", "-v"}));
  EXPECT_TRUE(plan.environment.empty());

  invocation.env = OrderedJson::parse(R"({"PATH": "/mine"})");
  EXPECT_EQ(make_launch_plan(invocation, {}, own).candidates, Strings{"/mine/tool"});
  EXPECT_EQ(make_launch_plan(invocation, {}, {}).candidates, Strings{"/mine/tool"});
  invocation.env = OrderedJson::object();
  EXPECT_EQ(make_launch_plan(invocation, {}, {}).candidates,
            (Strings{"/usr/local/bin/tool", "/usr/bin/tool", "/bin/tool"}));
}

}  // namespace
}  // namespace drovar::wardel
