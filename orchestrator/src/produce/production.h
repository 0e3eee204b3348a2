// The records of a production batch: what a manifest or a planner describes
// (one TrajectoryProductionRun per Run), the checks every batch passes before
// anything runs, and the report written at the end. No I/O here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace drovar {

// One Run of a batch: an agent command executed once in its own workspace.
struct TrajectoryProductionRun {
  std::string id;                    // a path-safe segment: the workspace's name
  std::string agent;                 // empty when absent (then refused by validation)
  std::vector<std::string> command;  // program first
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;

  // Reads a manifest entry or a planner item. Throws Error naming the field
  // ("missing field `command`", "invalid type for `env`: ...").
  static TrajectoryProductionRun from_json(const OrderedJson& j);
};

// A JSON manifest: `schema_version` (absent reads as 1), `batch_id`, `runs`.
struct BatchProductionManifest {
  std::uint64_t schema_version = 1;
  std::string batch_id;
  std::vector<TrajectoryProductionRun> runs;

  static BatchProductionManifest from_json(const OrderedJson& j);
};

inline constexpr std::uint64_t kManifestSchemaVersion = 1;

// Whether `value`, trimmed, is non-empty, is not "." or "..", and holds no
// "/" and no "\": a name that stays one directory below the output root.
bool is_path_safe_segment(std::string_view value);

// Throws "{name} must be one non-empty path-safe segment" unless it is one.
void check_path_safe_segment(std::string_view value, std::string_view name);

// Throws "unsupported production manifest schema {v}; expected 1" or
// "production manifest must contain at least one run".
void check_manifest(const BatchProductionManifest& manifest);

// The report's name in the output root, beside the workspaces.
inline constexpr std::string_view kProductionReportFile = "production-report.json";
// The longest file name Linux file systems take (NAME_MAX).
inline constexpr std::size_t kMaxWorkspaceNameBytes = 255;

// Why `id` cannot name a workspace in the output root beside the report,
// or nothing when it can: a NUL byte (no file name holds one), more than
// `max_name_bytes` bytes, or the name of the report or of its temporary
// file. Each reason names the id, JSON-quoted so that any byte shows.
std::optional<std::string> workspace_name_problem(
    std::string_view id, std::size_t max_name_bytes = kMaxWorkspaceNameBytes);

// Checks every Run in order and throws at the first fault: a run id that is
// not a path-safe segment or cannot name a workspace (workspace_name_problem),
// a blank agent ("production run {id} has an empty agent"), an empty command
// or a blank program ("production run {id} has an empty command"), an id seen
// before ("duplicate production run id {id}").
void check_runs(const std::vector<TrajectoryProductionRun>& runs);

struct ProductionRunOutcome {
  std::string run_id;  // the RunResult's
  std::string task_id;
  std::string workspace;
  std::string state;  // the RunResult's state, as written in files
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> failure;

  OrderedJson to_json() const;
};

struct BatchProductionReport {
  std::uint64_t schema_version = 1;
  std::string batch_id;
  std::uint64_t requested_parallelism = 1;
  std::uint64_t total = 0;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  std::vector<ProductionRunOutcome> runs;

  OrderedJson to_json() const;
};

// The report for `outcomes`, in any order: runs sorted by run id bytewise,
// `completed` counting the Runs whose state is "completed".
BatchProductionReport build_report(std::string batch_id, std::uint64_t parallelism,
                                   std::vector<ProductionRunOutcome> outcomes);

}  // namespace drovar
