// What the HTML report shows, computed from the tasks of a job without any
// I/O. `build_report_model` turns one compact entry per task (see
// report_input.h for how result lines become entries) into the page's data:
// the totals of the run summary, the timeline (exact bars, or per-lane time
// buckets for large runs), throughput and tasks in flight over time, the
// duration distribution, and failures grouped by kind and the pattern of
// their first error line (see error_pattern.h), each group with its count, a
// few example task ids and their actual lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "plan/task.h"

namespace drovar {

// How a task ended, as the page colours it.
enum class Outcome { kOk, kFailed, kInfra, kCancelled };
const char* outcome_name(Outcome outcome);
// Cancelled wins over everything (a cancelled result may carry ok true);
// infra failures are told apart from the task's own failures.
Outcome outcome_of(const TaskResult& result);

// One task as the report keeps it.
struct ReportTask {
  std::string id;
  std::string worker;  // empty when the result names none
  Outcome outcome = Outcome::kOk;
  std::optional<ErrorKind> error_kind;
  std::string error;  // the error text, cut to kMaxErrorBytes; empty without one
  std::optional<double> started_at;
  std::optional<double> finished_at;
  std::map<std::string, double> metrics;
  std::uint64_t artifact_count = 0;
};

// Longest error text kept per task: the page shows it on hover only.
inline constexpr std::size_t kMaxErrorBytes = 600;

// Cuts `text` to at most `max_bytes` bytes without splitting a UTF-8
// sequence, adding "…" when something was cut.
std::string cut_utf8(std::string_view text, std::size_t max_bytes);
// The first non-empty line of `text`, trimmed.
std::string first_line(std::string_view text);

struct ReportOptions {
  // Up to this many tasks with times the timeline draws one bar per task;
  // beyond it, each lane is drawn as time buckets with counts per outcome.
  std::size_t max_exact_bars = 2000;
  // Total buckets over all lanes in the aggregated timeline.
  std::size_t max_timeline_cells = 24000;
  std::size_t max_buckets_per_lane = 400;
  // Bins of the throughput / in-flight charts and the duration histogram.
  std::size_t time_bins = 120;
  std::size_t duration_bins = 40;
  std::size_t slowest = 15;
  std::size_t examples_per_group = 5;
  // Most failure groups listed; the rest are summed into one line.
  std::size_t max_failure_groups = 200;
};

// Nearest-rank percentile of ascending `sorted` values (q in (0, 1]); 0 for
// no values.
double percentile(const std::vector<double>& sorted, double q);

// Orders lane names so that "w2s0" comes before "w10s0": digit runs compare
// by value, everything else byte-wise.
bool natural_less(std::string_view a, std::string_view b);

// The run summary's fields (artifact_count, cancelled, error_kinds, failed,
// metrics, ok, total) over the tasks.
Json report_totals(const std::vector<ReportTask>& tasks);

// The page's data as one JSON object: "totals", "timeline", "activity",
// "durations", "failures", "notes". `notes` are shown at the top of the page.
Json build_report_model(const std::vector<ReportTask>& tasks, const std::vector<std::string>& notes,
                        const ReportOptions& options = {});

}  // namespace drovar
