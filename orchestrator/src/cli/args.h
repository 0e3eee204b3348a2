// The command-line grammar of drovar: what the user typed, as plain records.
//
// `parse_command_line` turns argv into either a command to run or an
// "exit now" outcome, after the parser has already printed help, the version or
// a usage error. Nothing here reads files or starts anything; the run settings
// derived from these records live in run_settings.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "plan/results_mode.h"
#include "produce/produce_args.h"

namespace drovar {

inline constexpr std::string_view kProgramName = "drovar";
inline constexpr std::string_view kProgramVersion = "0.3.0";

// Arguments of `drovar run`, in the order `--help` lists them.
struct DrovarArgs {
  // Plan script defining plan() (or PLAN) and execute(item).
  std::filesystem::path script;
  // Validate interpreter, plan and execute and make a sample run instead.
  bool check = false;
  // Logical workers (ranks) in local mode.
  std::uint64_t workers = 4;
  // Execute slots per logical worker; 0 behaves as 1 (see RunSettings).
  std::uint64_t per_worker = 1;
  // Global in-flight cap; absent means derived from workers × per-worker.
  std::optional<std::uint64_t> max_inflight;
  // Infrastructure retries of a failed worker ask (never a task's own failure).
  std::uint32_t retries = 2;
  // Longest one task may run; absent means no limit.
  std::optional<std::chrono::milliseconds> task_timeout;
  // --task-timeout as typed ("30m"), for the failure it gives a task.
  std::string task_timeout_text;
  // Most bytes one task's result may take as printed.
  std::uint64_t max_result_bytes = 1048576;
  // Most resident memory of one slot's plan host and its descendants during a
  // task; absent means no limit.
  std::optional<std::uint64_t> slot_memory;
  // Durable sink directory; absent for an ephemeral run.
  std::optional<std::filesystem::path> sink;
  // Run control root (option, else TRESSEL_DROVAR_CONTROL_URI); defaults to the sink.
  std::optional<std::string> control_uri;
  // Lifetime of each newly issued Run lease, in milliseconds.
  std::uint64_t lease_ttl_ms = 30000;
  // Logical run identifier; absent means derived (see RunSettings::job_id).
  std::optional<std::string> job_id;
  // Capability labels, every occurrence split at ",".
  std::vector<std::string> worker_label;
  // Skip task ids already recorded in the sink.
  bool resume = false;
  // Failure kinds to run again on resume, every occurrence split at ","; not yet
  // validated (see check_rerun_rules).
  std::vector<std::string> rerun_failed;
  // Interpreter (option, else TRESSEL_PYTHON, else "python3").
  std::filesystem::path python = "python3";
  // Run supervisor executable (option, else TRESSEL_WARDEL_BIN, else "wardel").
  std::filesystem::path wardel_binary = "wardel";
  // Run-control store executable (option, else TRESSEL_ANNALET_BIN, else "annalet").
  std::filesystem::path annalet_binary = "annalet";
  // Extra PYTHONPATH entries, in order, after the plan directory.
  std::vector<std::string> pythonpath;
  // Result stream mode; absent means derived (see RunSettings::results).
  std::optional<ResultsMode> results;
  // With --check: most tasks to execute, 0 for all. Unused by a normal run.
  std::uint64_t limit = 0;
  // Live progress on stderr (flag, or a true-ish TRESSEL_OBSERVE).
  bool observe = false;
  // File receiving observe events as NDJSON (option, else TRESSEL_OBSERVE_FILE).
  std::optional<std::filesystem::path> observe_file;
  // Observe NDJSON on stderr as well.
  bool observe_json = false;
  // One progress line on stderr: redrawn on a terminal, every few seconds otherwise.
  bool progress = false;
  // Info-level logging for the program and the mesh.
  bool verbose = false;
  // Everything after the first "--", verbatim: the plan's sys.argv[1:].
  std::vector<std::string> script_args;
};

// Arguments of `drovar report`.
struct ReportArgs {
  // Sink directories or files of result lines, merged in this order (a later
  // line of one task id wins).
  std::vector<std::filesystem::path> inputs;
  // The HTML page to write.
  std::filesystem::path output = "report.html";
  // The run's observation file, for what its tasks cost; absent: none.
  std::optional<std::filesystem::path> observe_file;
};

// A parsed command line: exactly one subcommand.
struct Cli {
  std::variant<DrovarArgs, ProduceArgs, ReportArgs> command;
};

// The parser has already printed what it had to say (help, version or a usage
// error); the process ends with `status` (0 for help and version, 2 for usage
// errors) and nothing else runs.
struct ExitNow {
  int status = 0;
};

using ParseOutcome = std::variant<Cli, ExitNow>;

// Parses `args` (argv without the program name). Help and the version go to
// `out`, usage errors to `err`. Environment fallbacks are read from the process
// environment.
ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                std::ostream& err);
// The same on the process's own argv, printing to stdout and stderr.
ParseOutcome parse_command_line(int argc, const char* const* argv);

// Reads a boolean switch from an environment value: empty, "0", "false", "no",
// "off", "n" and "f" (any case) are false, everything else true.
bool env_flag_value(std::string_view value);

}  // namespace drovar
