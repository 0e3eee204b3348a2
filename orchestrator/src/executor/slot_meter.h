// The slot meter: what the plan host of one slot (and everything it started)
// costs while a task runs, and the slot's memory limit.
//
// What is counted, and why:
// - Memory is the resident set (RSS) of the host and all its descendants,
//   summed over the processes. Pages that processes share (a fork's
//   copy-on-write pages, shared libraries) count once per process, so the
//   sum errs high, never low: the safe side for a limit. The peak is the
//   highest sum seen by the samples, or, when higher, the sum of the peaks
//   the kernel kept for the processes alive at the end (reset when the task
//   began), which catches an allocation freed again between two samples.
// - CPU time is user plus system time, counted per process from its stat
//   line: what each process of the tree consumed since the task began, plus
//   what the children it waited for consumed (their time moves into the
//   parent's cutime/cstime when they are reaped, which is how a child too
//   short-lived for any sample is still counted). A descendant that leaves
//   the tree without being waited for by it (a daemon) is counted up to the
//   last sample that saw it.
//
// Samples are taken when the task begins, every kSamplePeriod while it runs
// (on one sampler thread shared by all slots of the process, never on the
// runtime's threads) and when it ends. A sample reads a few small /proc
// files per process of the tree: tens of microseconds for a plain host.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/resource_usage.h"
#include "executor/proc_tree.h"

namespace drovar {

// A process allocating as fast as the kernel can fault pages in (a few GiB a
// second) passes a limit by at most a few hundred MiB before the next sample
// sees it; a shorter period would buy little more and cost more. The sampling
// costs about a thousandth of one core per running slot.
inline constexpr std::chrono::milliseconds kSamplePeriod{50};

// Below this share of MemAvailable in MemTotal, the task holding the most
// memory is named in a warning (once per process).
inline constexpr double kLowMemoryShare = 0.10;

// The CPU and memory figures of one task, from the samples of its process
// tree. Pure: fed samples, it keeps a ledger per process.
class CostLedger {
 public:
  // `task_start_ticks`: when the task began, in ticks since boot. A process
  // started since then counts from zero; an older one from its first sample.
  explicit CostLedger(std::uint64_t task_start_ticks) : task_start_(task_start_ticks) {}

  // One reading of the whole tree (root first).
  void add(const std::vector<ProcSample>& tree);

  std::uint64_t cpu_ticks() const;
  std::uint64_t rss_bytes() const { return rss_; }
  std::uint64_t peak_rss_bytes() const { return peak_; }
  // A peak known otherwise (the kernel's own peaks of the processes): the
  // ledger's peak is the higher of it and the samples'.
  void note_peak(std::uint64_t bytes) { peak_ = std::max(peak_, bytes); }

 private:
  struct Entry {
    pid_t ppid = 0;
    std::uint64_t start_ticks = 0;
    std::uint64_t baseline = 0;  // cpu_ticks() at first sight, or 0 for a process born since
    std::uint64_t last = 0;      // cpu_ticks() at the latest sight
  };

  std::uint64_t task_start_;
  std::unordered_map<pid_t, Entry> live_;
  // Processes gone from the tree: CPU they took with them (not waited for by
  // the tree), and the pre-task CPU of those the tree reaped, which their
  // parent's cutime/cstime now holds and must not count.
  std::uint64_t departed_ = 0;
  std::uint64_t reaped_baselines_ = 0;
  std::uint64_t rss_ = 0;
  std::uint64_t peak_ = 0;
};

// "task exceeded the slot memory limit of 2 GiB (reached 2.1 GiB)"
std::string slot_memory_exceeded_message(std::uint64_t limit_bytes, std::uint64_t reached_bytes);

// One running task as the low-memory check sees it.
struct TaskMemory {
  std::string task_id;
  std::uint64_t flat_index = 0;
  std::uint64_t rss_bytes = 0;
};

// The task to name when the machine's available memory is below
// kLowMemoryShare of its total: the one holding the most. Nothing when memory
// is not low or no task runs.
std::optional<TaskMemory> low_memory_culprit(const MemInfo& machine,
                                             const std::vector<TaskMemory>& running);

class SlotMeter : public std::enable_shared_from_this<SlotMeter> {
 public:
  // The plan host's pid now; 0 while the slot has none (it starts lazily).
  using RootPid = std::function<pid_t()>;
  // Called once, on the sampler thread, after the tree past the limit was
  // killed; gets the resident memory it reached.
  using OnExceeded = std::function<void(std::uint64_t reached_bytes)>;

  // `limit_bytes`: the slot's memory limit; absent: none.
  SlotMeter(std::uint64_t flat_index, RootPid root, std::optional<std::uint64_t> limit_bytes);

  // Starts measuring `task_id`: a first sample at once, then the process's
  // sampler every kSamplePeriod until finish().
  void begin(std::string task_id, OnExceeded on_exceeded);
  // A last sample; stops measuring and returns the task's cost.
  TaskCost finish();

  // One sample (the sampler's tick): updates the ledger and the process's
  // memory board, and kills the tree when it passed the limit.
  void sample();

  std::optional<std::uint64_t> limit_bytes() const { return limit_; }
  // The running task and its current memory, when one runs.
  std::optional<TaskMemory> running() const;

 private:
  // Reads the tree, updates the ledger and the board, enforces the limit;
  // `last` ends the task's measuring under the same lock. Returns the tree.
  std::vector<ProcSample> read_and_judge(bool last);

  const std::uint64_t flat_index_;
  const RootPid root_;
  const std::optional<std::uint64_t> limit_;

  std::mutex reading_mu_;  // one reading (and its kill) at a time
  mutable std::mutex mu_;
  bool active_ = false;  // guarded by mu_
  std::string task_id_;  // guarded by mu_
  std::optional<CostLedger> ledger_;  // guarded by mu_
  OnExceeded on_exceeded_;  // guarded by mu_; cleared once it was called
};

}  // namespace drovar
