// What the tasks of a run cost, read from its observation file (the NDJSON
// events of `run --observe-file`): the most expensive tasks by CPU time and
// by peak memory, and each slot's memory over time.
//
// `CostCollector` takes the events line by line and keeps one small entry per
// finished task (the last finish of an id wins, as with results) and the
// slots' memory from the fleet snapshots; a long run's file is read in one
// pass without holding it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "report/latest_by_id.h"

namespace drovar {

struct TaskCostEntry {
  std::string id;
  std::string worker;  // the driver's slot label, "w{flat}"
  bool ok = false;
  std::uint64_t cpu_ms = 0;
  std::uint64_t peak_rss_bytes = 0;
  std::optional<std::uint64_t> duration_ms;
  double finished_ts = 0;
};

struct CostOptions {
  std::size_t top = 15;                // rows of each table
  std::size_t points_per_slot = 300;   // memory points per slot after thinning
};

class CostCollector {
 public:
  // One line of the observe file. Blank lines are ignored; lines that are not
  // events are counted for a note; events without cost fields are skipped.
  void add_line(std::string_view line);
  // A line too long to be an event, skipped unread.
  void add_unreadable_line() { ++bad_lines_; }

  std::size_t tasks() const { return tasks_.rows().size(); }
  // Human notes about what was skipped.
  std::vector<std::string> notes() const;
  // {"tasks", "by_cpu", "by_memory", "memory": {"t0", "span", "source",
  // "slots": [{"slot", "points": [[seconds since t0, bytes], …]}]}}. The
  // memory comes from the fleet snapshots; without any, from each task's
  // peak at its finish ("source" says which).
  Json model(const CostOptions& options = {}) const;

 private:
  LatestById<TaskCostEntry> tasks_;
  // Per flat slot index: (ts, bytes) from the snapshots, in file order.
  std::vector<std::vector<std::pair<double, std::uint64_t>>> snapshots_;
  std::uint64_t bad_lines_ = 0;
};

// Reads the observe file at `path` into `collector`. Throws Error "read
// {path}: …" when it cannot be read.
void read_observe_file(const std::filesystem::path& path, CostCollector& collector);

}  // namespace drovar
