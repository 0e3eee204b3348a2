#include "wardel/src/launch_plan.h"

#include <sys/resource.h>

#include <set>

extern char** environ;

namespace drovar::wardel {
namespace {

std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::vector<std::string> assemble_environment(const std::vector<std::string>& own,
                                              const OrderedJson& overrides, bool inherit_env) {
  std::vector<std::string> environment;
  if (inherit_env) {
    std::set<std::string_view> replaced;
    for (const auto& [name, value] : overrides.items()) replaced.insert(name);
    for (const std::string& entry : own) {
      if (!replaced.contains(variable_name(entry))) environment.push_back(entry);
    }
  }
  for (const auto& [name, value] : overrides.items()) {
    environment.push_back(name + "=" + value.get<std::string>());
  }
  return environment;
}

std::optional<std::string> environment_value(const std::vector<std::string>& environment,
                                             std::string_view name) {
  for (const std::string& entry : environment) {
    if (entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name)) {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

std::vector<std::string> program_candidates(const std::string& program,
                                            std::string_view search_path) {
  if (program.find('/') != std::string::npos) return {program};
  std::vector<std::string> candidates;
  while (true) {
    std::size_t colon = search_path.find(':');
    std::string_view dir = search_path.substr(0, colon);
    if (!dir.empty()) {
      std::string path(dir);
      if (!path.ends_with('/')) path += '/';
      candidates.push_back(path + program);
    }
    if (colon == std::string_view::npos) break;
    search_path.remove_prefix(colon + 1);
  }
  return candidates;
}

std::vector<ResourceLimitRequest> resource_limit_requests(const ResourceLimits& limits) {
  std::vector<ResourceLimitRequest> requests;
  auto add = [&](const std::optional<std::uint64_t>& value, int resource, const char* name) {
    if (value) requests.push_back({resource, name, *value});
  };
  add(limits.memory_bytes, RLIMIT_AS, "RLIMIT_AS");
  add(limits.processes, RLIMIT_NPROC, "RLIMIT_NPROC");
  if (limits.cpu_time_ms) {
    std::uint64_t ms = *limits.cpu_time_ms;
    requests.push_back({RLIMIT_CPU, "RLIMIT_CPU", ms / 1000 + (ms % 1000 != 0 ? 1 : 0)});
  }
  add(limits.open_files, RLIMIT_NOFILE, "RLIMIT_NOFILE");
  add(limits.file_size_bytes, RLIMIT_FSIZE, "RLIMIT_FSIZE");
  return requests;
}

LaunchPlan make_launch_plan(const ProcessInvocation& invocation, const ResourceLimits& limits,
                            const std::vector<std::string>& own_environment) {
  LaunchPlan plan;
  plan.program = invocation.program;
  plan.environment = assemble_environment(own_environment, invocation.env, invocation.inherit_env);
  std::optional<std::string> search_path = environment_value(plan.environment, "PATH");
  if (!search_path) search_path = environment_value(own_environment, "PATH");
  plan.candidates =
      program_candidates(invocation.program, search_path.value_or(std::string(kDefaultSearchPath)));
  plan.argv.push_back(invocation.program);
  plan.argv.insert(plan.argv.end(), invocation.args.begin(), invocation.args.end());
  plan.cwd = invocation.cwd;
  plan.stdin_mode = invocation.stdin_mode;
  plan.stdout_mode = invocation.stdout_mode;
  plan.stderr_mode = invocation.stderr_mode;
  plan.resource_limits = resource_limit_requests(limits);
  return plan;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    environment.emplace_back(*entry);
  }
  return environment;
}

}  // namespace drovar::wardel
