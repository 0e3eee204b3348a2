// Running one Run through the run supervisor executable: build its command
// line, start it, read both of its outputs to the end, wait for it (racing a
// cancellation token), and read back the result file it must write. Both
// `run` (one task per Run, from a worker slot) and `produce` (one agent
// command per Run) launch their Runs through here.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel_token.h"
#include "run/run_result.h"

namespace drovar {

// A bare name (one path component) is looked for beside the running
// executable, then in its parent directory; otherwise it is left to the PATH
// search. Anything else is used as given.
std::filesystem::path resolve_wardel_binary(const std::filesystem::path& configured);

// Refuses run ids that are not a single directory name ("Run ID must be a
// single directory name for Wardel stage storage").
void check_stage_run_id(const std::string& run_id);

struct WardelRun {
  std::filesystem::path binary;                // already resolved
  std::vector<std::string> extra_args;         // between "run" and "--spec"
  std::filesystem::path spec_path;             // run-spec.json, already written
  std::filesystem::path result_path;           // run-result.json, to be written by the Run
  std::optional<std::filesystem::path> stage;  // storage root joined with the run id
};

std::vector<std::string> wardel_command_args(const WardelRun& run);

// Time the supervisor gets to end its Run after SIGTERM before it is killed.
inline constexpr auto kWardelTerminationGrace = std::chrono::seconds(5);

// Runs the supervisor to its end and decodes its result file. Cancelling
// `cancel` terminates it (SIGTERM, up to five seconds, SIGKILL); its result
// file is still read afterwards. Throws Error with the step's context
// ("spawn Wardel binary {path}", "wait for Wardel process", "Wardel exited with
// … without a RunResult …", "decode Wardel RunResult", …).
boost::asio::awaitable<RunResult> run_wardel(boost::asio::any_io_executor ex, const WardelRun& run,
                                             const CancelToken& cancel);

}  // namespace drovar
