// The report of `run --check`, filled in step by step, and the texts its
// steps print. Pure, so the exact lines and the summary are tested directly.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace drovar {

struct CheckReport {
  // One message per failing step (and per failed task of the sample run).
  std::vector<std::string> errors;
  bool python_ok = false;
  std::optional<std::string> python_version;
  // Tasks the plan emitted, before any --limit.
  std::uint64_t tasks = 0;
  // Tasks per op, in op order.
  std::map<std::string, std::uint64_t> ops;
  bool execute_ok = false;
  std::uint64_t run_ok = 0;      // sample-run results with ok true
  std::uint64_t run_failed = 0;  // sample-run results with ok false

  // Every step passed: the interpreter runs, the plan emitted at least one
  // task, execute is callable, and no task of the sample run failed.
  bool ok() const;

  // {"errors", "execute": {"ok"}, "ok", "plan": {"ops", "tasks"},
  //  "python": {"ok", "version" (null when unknown)}, "run": {"failed", "ok"}}
  // with the keys of every object sorted; printed as one compact line.
  Json summary() const;
};

// "[2/4] plan emit + schema"
std::string step_header(int step, const char* label);
inline constexpr int kCheckSteps = 4;

// "  OK  {text}" and "  FAIL  {text}".
std::string ok_line(const std::string& text);
std::string fail_line(const std::string& text);

// "  PYTHONPATH+= a:b:c", or with more than three entries the first two and
// " … (+n paths)". Nothing for an empty value.
std::optional<std::string> pythonpath_line(const std::string& pythonpath);

// "bar×1, execute×4": every op with its count, in op order.
std::string ops_text(const std::map<std::string, std::uint64_t>& ops);

// How many emitted tasks the sample run executes: all of them unless
// 0 < limit < tasks.
std::uint64_t limited_count(std::uint64_t limit, std::uint64_t tasks);
// "  note: --limit 2 (skipping 8 of 10 plan tasks)"; nothing when the limit
// keeps every task.
std::optional<std::string> limit_note(std::uint64_t limit, std::uint64_t tasks);

}  // namespace drovar
