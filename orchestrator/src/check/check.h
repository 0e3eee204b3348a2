// `drovar run --check`: before a real job is started, answers whether the
// interpreter works, whether the plan emits valid tasks, whether it defines a
// callable execute(item), and whether a small local run of those tasks
// succeeds.
//
// Four steps, in order, each with a "[i/4] {label}" header and an OK or FAIL
// line on standard error; the first failing step ends the check. The report's
// JSON summary (one compact line, keys sorted) goes to standard output after
// every ending, early or not. Never uses torchrun, a sink or a Run
// coordinator: the sample run is always local and kept in memory.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "check/check_report.h"
#include "worker/slot_identity.h"

namespace drovar {

struct CheckSettings {
  std::string python = "python3";  // --python, as configured
  // What that interpreter reported when asked once at start-up: its absolute
  // path (started by every later step) and version; or why it could not be
  // asked, which fails the first step.
  std::string python_path;
  std::string python_version;
  std::optional<std::string> python_failure;
  std::filesystem::path script;    // the plan script as given
  std::vector<std::string> script_args;
  // The composed PYTHONPATH (entries already in the environment, the plan's
  // directory, the --pythonpath entries); nothing leaves it alone.
  std::optional<std::string> pythonpath;
  std::uint64_t workers = 4;  // one slot each; 0 behaves as 1
  std::uint64_t limit = 0;    // most tasks the sample run executes; 0 for all
  bool verbose = false;       // list tasks and failed results
  std::filesystem::path wardel_binary = "wardel";
  // The job's id, output directory and worker labels, derived as `run` derives
  // them, so the sample run and the plan see what a real run would show them.
  JobFacts job;
};

// Runs the four steps and returns the report; the summary has been printed on
// `out` by then. Never throws for anything the check finds: each failure
// becomes an entry of `errors` and a FAIL line on `err`.
boost::asio::awaitable<CheckReport> run_check(const CheckSettings& settings,
                                              std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace drovar
