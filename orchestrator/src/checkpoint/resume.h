// Resume: which plan tasks a resumed run skips, computed from the result
// streams of the sink directory and the kinds of failure to run again.
#pragma once

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "checkpoint/checkpoint_state.h"
#include "sink/ledger.h"

namespace drovar {

// The `--rerun-failed` kinds: "execute", "infra", "cancelled".
using RerunKinds = std::set<std::string>;

// The kind a failure line is rerun under: its `error_kind` when that is a
// string, else "execute" (a failure line without a kind failed in user code).
std::string failure_line_kind(const Json& line);

// Task id → kind (failure_line_kind) of every line of the failure stream.
// Blank and unparsable lines, and lines without a string `task_id`, are
// skipped silently (the ledger loader already warned about them). A missing
// file has none. Throws Error ("filter failed task ids: ..."). Blocking.
std::map<std::string, std::string> collect_failure_kinds(const std::filesystem::path& failures_path);

// Failed or cancelled results of earlier runs that a resume skips, by kind:
// the failure stream's ids that are neither rerun nor also in the ready stream.
std::map<std::string, std::size_t> skipped_failures_by_kind(
    const Ledger& ledger, const TaskIdSet& rerun_ids,
    const std::map<std::string, std::string>& kinds);

// The closing line of a resumed run that skipped earlier failures: how many,
// and the flags that run them again ("[ckpt] skipped 2 failed or cancelled
// results of earlier runs (cancelled=2); to run them again: --resume
// --rerun-failed cancelled"). Nothing when none were skipped.
std::optional<std::string> skipped_failures_note(
    const std::map<std::string, std::size_t>& skipped_by_kind);

struct ResumeSet {
  TaskIdSet done;         // the ids the driver skips
  std::size_t ready = 0;  // ids in ready.ndjson
  std::size_t fail = 0;   // ids in failures.ndjson
  std::size_t rerun = 0;  // failed ids taken out of `done` to run again
  TaskIdSet rerun_ids;    // those ids
  // Failed or cancelled results of earlier runs skipped, by kind.
  std::map<std::string, std::size_t> skipped_failures;

  // "[ckpt] resume: ready=<n> fail=<n> rerun=<n> skip_total=<n>"
  std::string line() const;
};

// (ready ∪ failures) minus the rerun ids. An id that also succeeded (it is in
// ready.ndjson) is never rerun: its result is already stored, and running it
// again would repeat its side effects for a line the stream would refuse.
ResumeSet compute_resume(const Ledger& ledger, const TaskIdSet& rerun_ids);

// The whole resume step for `sink_dir`: loads the ledger ("load checkpoint
// ledger"), collects the ids to rerun when kinds are given, computes the set,
// prints its line to `progress`, and seeds `checkpoint` (when given) with the
// streams' counts. Blocking.
ResumeSet resume_from_sink(const std::filesystem::path& sink_dir, const RerunKinds& kinds,
                           CheckpointState* checkpoint, std::ostream& progress);

}  // namespace drovar
