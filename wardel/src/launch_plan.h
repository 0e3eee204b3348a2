// What the workload's process is started with, worked out in full before the
// fork: after it, the child only makes system calls (no allocation, no
// locks), which keeps the fork safe whatever else the process holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "run/run_spec.h"

namespace drovar::wardel {

// The search path used when neither the workload's environment nor wardel's
// own has a PATH.
inline constexpr std::string_view kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

// One setrlimit call the child makes before exec.
struct ResourceLimitRequest {
  int resource = 0;         // RLIMIT_AS, RLIMIT_NPROC, ...
  const char* name = "";    // "RLIMIT_AS", for messages
  std::uint64_t value = 0;  // soft and hard limit, before clamping to the current hard limit
};

struct LaunchPlan {
  // The program as the RunSpec names it, for messages and argv[0].
  std::string program;
  // Paths handed to execve in turn, as a PATH search would try them.
  std::vector<std::string> candidates;
  // argv, program first.
  std::vector<std::string> argv;
  // The whole environment of the workload, "NAME=value" each.
  std::vector<std::string> environment;
  std::optional<std::string> cwd;
  StreamMode stdin_mode = StreamMode::kInherit;
  StreamMode stdout_mode = StreamMode::kInherit;
  StreamMode stderr_mode = StreamMode::kInherit;
  std::vector<ResourceLimitRequest> resource_limits;
};

// The workload's environment: `own` (wardel's, "NAME=value" each) when
// `inherit_env` is set, with every variable of `overrides` (an object of
// strings) replacing one of the same name or added after them; only
// `overrides` otherwise.
std::vector<std::string> assemble_environment(const std::vector<std::string>& own,
                                              const OrderedJson& overrides, bool inherit_env);

// The value of `name` in an environment list, if it is set.
std::optional<std::string> environment_value(const std::vector<std::string>& environment,
                                             std::string_view name);

// Paths to try for `program`: itself when it holds a "/", else each entry of
// `search_path` joined with it. Empty entries are skipped rather than read as
// the working directory, so a stray ":" in PATH cannot make the workload run
// whatever file happens to sit in its directory.
std::vector<std::string> program_candidates(const std::string& program,
                                            std::string_view search_path);

// One request per limit that is set; CPU time is rounded up to whole seconds,
// the unit of RLIMIT_CPU, so a limit never grants less than was asked.
std::vector<ResourceLimitRequest> resource_limit_requests(const ResourceLimits& limits);

// The whole plan. The program is searched on the workload's own PATH when its
// environment sets one (that is the environment it asked for), else on
// wardel's, else on kDefaultSearchPath.
LaunchPlan make_launch_plan(const ProcessInvocation& invocation, const ResourceLimits& limits,
                            const std::vector<std::string>& own_environment);

// wardel's own environment, "NAME=value" each.
std::vector<std::string> current_environment();

}  // namespace drovar::wardel
