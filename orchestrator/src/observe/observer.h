// Live observation of a run: the four task transitions the driver reports
// (queued, assigned, running, finished) and a fleet snapshot every second,
// written as "[obs] " lines on standard error and, when asked for, as NDJSON
// events on standard error and/or appended to a file.
//
// The driver holds a null Observer pointer when observation is off, so an
// unobserved run formats nothing and takes no lock. Observation never changes
// scheduling: it only reads the loads it is handed and its own bookkeeping.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/cancel_token.h"
#include "observe/obs_event.h"
#include "observe/progress.h"

namespace drovar {

// Which outputs observation writes to, from --observe-json and --observe-file.
struct ObserveSettings {
  bool json_on_stderr = false;                // --observe-json
  std::optional<std::filesystem::path> file;  // --observe-file
  // "[obs]" lines: off when only the progress line was asked for.
  bool human_lines = true;
  bool progress = false;  // --progress
};

// The in-flight count of every slot, in slot-list order.
using LoadsSource = std::function<std::vector<std::uint64_t>()>;

class Observer {
 public:
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
  using WallClock = std::function<double()>;

  // Where the events go and which clocks stamp them. Production uses open();
  // tests hand in memory streams and fake clocks.
  struct Outputs {
    std::FILE* err = stderr;
    bool json_on_stderr = false;
    // Owned: closed with the observer. Null without an observe file.
    std::FILE* file = nullptr;
    std::optional<std::filesystem::path> file_path;  // for the banner only
    MonotonicClock monotonic = [] { return std::chrono::steady_clock::now(); };
    WallClock wall;  // unix_seconds_now when empty
    bool human_lines = true;
    // The live progress line, told of every start and end; null without one.
    std::shared_ptr<Progress> progress;
    // Each slot's current resident memory, for the fleet snapshots; none
    // when empty. open() reads this process's slot memory board.
    std::function<std::vector<std::optional<std::uint64_t>>()> slot_memory;
  };

  // Creates the file's parent directory when missing and opens the file for
  // appending (created with mode 0666 before the umask). Throws Error under
  // "open observe sink" when either fails.
  static std::shared_ptr<Observer> open(const ObserveSettings& settings);

  explicit Observer(Outputs outputs);
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;
  ~Observer();

  // "[obs] enabled — progress on stderr (results default to --results quiet)",
  // naming the NDJSON file and/or the NDJSON-on-stderr switch.
  void print_banner();

  // --- The transitions the driver reports. Safe from any thread.

  // One more task waits for a slot.
  void task_queued(const std::string& task_id);
  // The task was placed on flat slot `slot`, labelled `worker_id`, for its
  // `attempt`-th ask (0 for the first). Takes one off the queue count (never
  // below 0) and replaces any earlier in-flight entry of the task.
  void task_assigned(const std::string& task_id, const std::string& worker_id, std::uint64_t slot,
                     std::uint32_t attempt, const std::vector<std::uint64_t>& loads);
  // The ask is being sent. Reports nothing for a task not in the table.
  void task_running(const std::string& task_id);
  // The task ended with its one result; `error` is the result's failure text
  // and `cost` what the slot measured running it (absent when no slot ran it).
  void task_finished(const std::string& task_id, bool ok, bool cancelled,
                     const std::optional<std::string>& error,
                     const std::vector<std::uint64_t>& loads,
                     const std::optional<TaskCost>& cost = std::nullopt);

  // The plan has yielded its last task: the progress total is final.
  void plan_ended();
  // The driver has no task left in flight (or stopped on an error): the
  // progress line shows its final state and stays on screen.
  void run_ended();

  // One fleet snapshot: a human line only when something is queued or in
  // flight, the NDJSON record always.
  void snapshot(const std::vector<std::uint64_t>& loads);

  // Takes a snapshot at once and then every `period` until `stop` is
  // cancelled; nothing is written after the stop. Must run on a strand: it
  // races its timer against the token.
  boost::asio::awaitable<void> run_snapshots(
      LoadsSource loads, CancelToken stop,
      std::chrono::milliseconds period = std::chrono::seconds(1));

  std::uint64_t queue_count() const;

 private:
  struct InflightEntry {
    std::string worker_id;
    std::uint64_t slot = 0;
    std::uint32_t attempt = 0;
    Phase phase = Phase::kAssigned;
    std::chrono::steady_clock::time_point assigned_at;
  };

  ObsEvent event(std::string kind) const;
  std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) const;
  // Writes the human line (when there is one) and the NDJSON record where it
  // is wanted. Output errors are ignored: observation must never stop a run.
  void emit(const std::optional<std::string>& line, const ObsEvent& event);
  bool wants_json() const { return outputs_.json_on_stderr || outputs_.file != nullptr; }

  Outputs outputs_;

  mutable std::mutex queue_mu_;
  std::uint64_t queued_ = 0;

  mutable std::mutex inflight_mu_;
  std::unordered_map<std::string, InflightEntry> inflight_;

  // Serialises appends to the file, so lines of concurrent events never mix.
  std::mutex file_mu_;
};

}  // namespace drovar
