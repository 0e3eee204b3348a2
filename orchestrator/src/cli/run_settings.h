// What one `run` actually uses, derived from what the user typed.
//
// Everything here is a pure function of DrovarArgs and an environment lookup,
// except the two exporters at the end, which write the process environment so
// every child process and slot inherits the same values. `run --check` uses
// none of this: the check report takes the arguments as they are.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "cli/args.h"
#include "worker/slot_identity.h"

namespace drovar {

struct RunSettings {
  // True when RANK is set, whatever its value (the cluster bootstrap checks it).
  bool torchrun = false;
  // --job-id, else the sink's last path component, else the plan's file stem,
  // else "drovar".
  std::string job_id;
  // max(--per-worker, 1); replaces the option everywhere.
  std::uint64_t per_worker = 1;
  // --max-inflight as given (0 included), else workers × per_worker, where
  // workers is WORLD_SIZE under torchrun (4 when unreadable); the product
  // saturates and 0 becomes 1. The driver loop clamps it further.
  std::uint64_t inflight_cap = 1;
  // --observe (or TRESSEL_OBSERVE), --observe-file (or TRESSEL_OBSERVE_FILE),
  // or --observe-json.
  bool observe = false;
  // --results, else quiet while observing (progress lines stay readable), else
  // ndjson.
  ResultsMode results = ResultsMode::kNdjson;
  // The --rerun-failed values in order; check_rerun_rules validates them.
  std::vector<std::string> rerun_kinds;
  // The plan script's directory as given ("" for a bare file name), then the
  // --pythonpath entries in order; merged into PYTHONPATH by the fleet start.
  std::vector<std::string> pythonpath_entries;
  // TRESSEL_DROVAR_OUTPUT_DIR and TRESSEL_DROVAR_WORKER_LABELS as this process
  // inherited them (a launcher may set per-node labels this way), read once
  // here; --sink and --worker-label win over them.
  std::optional<std::string> inherited_output_dir;
  std::optional<std::string> inherited_worker_labels;
};

RunSettings derive_run_settings(const DrovarArgs& args, const EnvLookup& env);

// The job id alone (see RunSettings::job_id).
std::string derive_job_id(const DrovarArgs& args);

// --- Consistency rules: each returns the error text, or nothing when it holds.

// Without a sink: --resume needs one, and so does a control URI (from the
// option or TRESSEL_DROVAR_CONTROL_URI). The resume rule is reported first.
std::optional<std::string> check_sinkless_rules(const DrovarArgs& args);

// --rerun-failed (a non-empty list) needs both --resume and --sink, and every
// kind must be "execute", "infra" or "cancelled" (exact case); the first bad
// kind in list order is named.
std::optional<std::string> check_rerun_rules(const DrovarArgs& args);
// The kind check alone.
std::optional<std::string> check_rerun_kinds(const std::vector<std::string>& kinds);

inline constexpr std::uint64_t kMinLeaseTtlMs = 1000;
// With a sink, a Run lease must live at least kMinLeaseTtlMs; without one the
// value is unused and any is accepted.
std::optional<std::string> check_lease_ttl(const DrovarArgs& args);

// Open files one slot holds while it runs a task (plan host pipes, relay,
// supervisor pipes and connections), with room to spare, and what the
// process holds besides its slots.
inline constexpr std::uint64_t kOpenFilesPerSlot = 12;
inline constexpr std::uint64_t kOpenFilesBase = 64;

// Slots this process hosts: workers × per-worker locally, per-worker under
// torchrun (saturating).
std::uint64_t local_slot_count(const DrovarArgs& args, const RunSettings& settings);

// Refuses a number of slots the open-file limit cannot hold, at once and in
// words a user can act on, instead of failing half-way through start-up.
std::optional<std::string> check_slot_budget(const DrovarArgs& args, const RunSettings& settings,
                                             std::uint64_t open_file_limit);

// The plan script must be a readable regular file; a directory or a device
// would otherwise surface as an interpreter traceback. A path that does not
// resolve reads "plan script not found: {script}: {cause}", the path as given.
std::optional<std::string> check_plan_script(const std::filesystem::path& script);

// --- Environment handed to everything the driver starts.

// The job id, the output directory (the sink as given, else the inherited
// value) and the worker labels (the --worker-label values joined with ",",
// else the inherited value), as every slot is given them.
JobFacts job_facts(const DrovarArgs& args, const RunSettings& settings);

// Resolves a PYTHONPATH entry to an absolute canonical path, or nothing when it
// cannot be resolved.
using PathResolver = std::function<std::optional<std::string>(const std::string& entry)>;
// The real resolver: canonical path following links. An empty entry (the plan
// directory of a bare file name) names the current directory.
std::optional<std::string> canonical_entry(const std::string& entry);

// The PYTHONPATH value to set, or nothing to leave PYTHONPATH alone: the
// non-empty pieces of `existing` first, then every entry resolved (or kept as
// given when it does not resolve), each path once, joined with ":". Nothing
// when the list is empty or a resolved entry contains ":" and so cannot be
// written into the list.
std::optional<std::string> merge_pythonpath(const std::optional<std::string>& existing,
                                            const std::vector<std::string>& entries,
                                            const PathResolver& resolve = canonical_entry);

}  // namespace drovar
