// The live progress line of `run --progress`, on standard error only.
//
// On a terminal one line is redrawn in place a few times a second; log and
// "[obs]" lines are printed above it (see base/status_line.h), and the final
// state stays on screen when the run ends. When standard error is not a
// terminal a plain line is printed every few seconds instead, and once more
// at the end. The counting and the text are pure (`ProgressCounts`,
// `RateWindow`, `format_progress`); `Progress` only adds the clock, the
// redraw thread and the output.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/status_line.h"

namespace drovar {

struct ProgressCounts {
  std::uint64_t started = 0;  // tasks taken from the plan so far
  bool plan_ended = false;    // no more tasks will come: `started` is the total
  std::uint64_t ok = 0;
  std::uint64_t failed = 0;  // failed, not counting cancelled tasks
  std::uint64_t cancelled = 0;

  std::uint64_t done() const { return ok + failed + cancelled; }
  std::uint64_t in_flight() const { return started > done() ? started - done() : 0; }
};

// Throughput over the last `window` seconds, from samples of the done count.
class RateWindow {
 public:
  explicit RateWindow(double window_seconds = 5.0) : window_(window_seconds) {}
  // Records `done` tasks at time `now` (seconds on any monotonic scale).
  void add(double now, std::uint64_t done);
  // Tasks per second over the window; nothing until the samples span at
  // least half a second, when a rate would be mostly noise.
  std::optional<double> rate() const;

 private:
  double window_;
  std::deque<std::pair<double, std::uint64_t>> samples_;
};

struct ProgressView {
  ProgressCounts counts;
  std::optional<double> rate;  // tasks per second
  double elapsed = 0.0;        // seconds since the start
  bool final = false;          // the run is over
  // Current resident memory of each slot this process measures.
  std::vector<std::uint64_t> slot_memory;
};

// "1m05s" style: seconds below a minute, then minutes and seconds, then
// hours and minutes.
std::string format_duration(double seconds);

// "[progress] 37 of ≥ 120 done · ok 35 · failed 2 · cancelled 0 · in flight 4 · 3.2/s",
// with the exact total, a percentage and "ETA …" once the plan has ended, and
// the time taken on the final line, and while the run goes on the slots'
// memory: "· slots 1.2 GiB, max 640 MiB" (their sum, and the largest). Cut to `max_columns` characters when that
// is not 0, so a terminal never wraps the line (a wrapped line cannot be
// redrawn in place).
std::string format_progress(const ProgressView& view, std::size_t max_columns = 0);

class Progress {
 public:
  struct Options {
    bool terminal = false;
    // Redraw period on a terminal, and period of plain lines otherwise.
    std::chrono::milliseconds redraw_every{250};
    std::chrono::milliseconds plain_every{5000};
    StatusLine* out = nullptr;      // StatusLine::standard_error() when null
    std::size_t columns_fallback = 100;  // when the terminal's width is unknown
    // Each slot's current resident memory (absent: not measured here).
    std::function<std::vector<std::optional<std::uint64_t>>()> slot_memory;
  };

  // Decides from standard error whether it is a terminal, and starts.
  static std::shared_ptr<Progress> start_on_stderr(
      std::function<std::vector<std::optional<std::uint64_t>>()> slot_memory = {});

  explicit Progress(Options options);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  // Finishes when nobody did: the final line always ends with a line feed.
  ~Progress();

  void task_started();
  void task_finished(bool ok, bool cancelled);
  void plan_ended();
  // Stops redrawing and leaves the final state on screen. Idempotent.
  void finish();

  ProgressCounts counts() const;

 private:
  void loop();
  void draw(bool final);
  std::size_t columns() const;
  double now() const;

  Options options_;
  StatusLine& out_;
  const std::chrono::steady_clock::time_point started_at_;

  mutable std::mutex mu_;
  ProgressCounts counts_;
  RateWindow rate_;
  bool finished_ = false;
  std::condition_variable wake_;
  std::thread thread_;
};

}  // namespace drovar
