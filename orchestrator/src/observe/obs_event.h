// The two forms of one observation: the NDJSON record (ObsEvent) and the human
// "[obs] " line. Both are pure functions of the facts handed in, so the exact
// texts and key sets are tested without a run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/resource_usage.h"

namespace drovar {

// Where a task stands, as observation reports it. Written as lower-case text.
enum class Phase { kQueued, kAssigned, kRunning, kFinished, kFailed, kCancelled };

std::string_view to_string(Phase phase);

// The ending phase of a task: cancelled wins over everything, else finished
// for a success and failed for anything else.
Phase finished_phase(bool ok, bool cancelled);

// One task in the in-flight table as a snapshot shows it.
struct InflightView {
  std::string task_id;
  std::uint64_t worker = 0;  // flat slot index
  std::string worker_id;     // the driver's label, "w{flat}"
  Phase phase = Phase::kAssigned;
  std::uint64_t elapsed_ms = 0;  // since assignment
  std::uint32_t attempt = 0;

  OrderedJson to_json() const;
};

// One NDJSON observe event. Absent fields are left out of the record; which
// fields each kind carries is decided by the Observer that fills them in.
struct ObsEvent {
  std::string kind;  // "task.queued", "task.assigned", "task.running", "task.finished",
                     // "fleet.snapshot"
  double ts = 0;     // wall clock, seconds since the Unix epoch
  std::optional<std::string> task_id;
  std::optional<std::uint64_t> worker;
  std::optional<std::string> worker_id;
  std::optional<std::uint32_t> attempt;
  std::optional<Phase> phase;
  std::optional<bool> ok;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> elapsed_ms;
  std::optional<std::vector<std::uint64_t>> loads;
  std::optional<std::vector<InflightView>> inflight;
  std::optional<std::uint64_t> queued;
  std::optional<std::string> error;
  // task.finished of a task a slot ran: its CPU time and the slot's peak
  // resident memory during it.
  std::optional<std::uint64_t> cpu_ms;
  std::optional<std::uint64_t> peak_rss_bytes;
  // fleet.snapshot: each slot's current resident memory by flat index, null
  // for a slot this process does not measure (one of another rank).
  std::optional<std::vector<std::optional<std::uint64_t>>> slot_rss_bytes;

  // Keys in the fixed order kind, ts, task_id, worker, worker_id, attempt,
  // phase, ok, duration_ms, elapsed_ms, loads, inflight, queued, error,
  // cpu_ms, peak_rss_bytes, slot_rss_bytes.
  OrderedJson to_json() const;
};

// --- Human lines, without the "[obs] " prefix and the newline.

// "[1, 0, 2]"
std::string format_loads(const std::vector<std::uint64_t>& loads);

std::string queued_line(std::string_view task_id, std::uint64_t queued);
std::string assigned_line(std::string_view task_id, std::string_view worker_id,
                          const std::vector<std::uint64_t>& loads, std::uint64_t queued);
std::string running_line(std::string_view task_id, std::string_view worker_id);
// `worker_id` and `elapsed_ms` are absent for a task that was never in the
// in-flight table (cancelled before placement); both then print as "?".
// Only the first line of `error` is shown. A task's `cost` shows as
// " cpu 0.9s peak 340 MiB" after the status.
std::string finished_line(std::string_view task_id, const std::optional<std::string>& worker_id,
                          std::optional<std::uint64_t> elapsed_ms, bool ok, bool cancelled,
                          const std::optional<std::string>& error,
                          const std::optional<TaskCost>& cost = std::nullopt);
// Shows at most the first kFleetLineViews entries of `inflight` and counts
// the rest as " +n".
std::string fleet_line(const std::vector<std::uint64_t>& loads, std::uint64_t queued,
                       const std::vector<InflightView>& inflight);

inline constexpr std::size_t kFleetLineViews = 4;

}  // namespace drovar
