#include "executor/slot_meter.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <thread>
#include <utility>

#include "base/log.h"

namespace drovar {
namespace {

constexpr log::Target kLog("tressel_drovar::worker");

// One thread per process samples every slot that runs a task. It sleeps
// without a timer while no task runs.
class Sampler {
 public:
  static Sampler& process() {
    static Sampler sampler;
    return sampler;
  }

  void add(const std::shared_ptr<SlotMeter>& meter) {
    std::lock_guard lock(mu_);
    meters_.push_back(meter);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    wake_.notify_one();
  }

  void remove(const SlotMeter* meter) {
    std::lock_guard lock(mu_);
    std::erase_if(meters_, [meter](const std::weak_ptr<SlotMeter>& w) {
      auto m = w.lock();
      return !m || m.get() == meter;
    });
  }

  ~Sampler() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (meters_.empty()) {
        wake_.wait(lock, [this] { return stop_ || !meters_.empty(); });
        continue;
      }
      wake_.wait_for(lock, kSamplePeriod, [this] { return stop_; });
      if (stop_) break;
      std::vector<std::shared_ptr<SlotMeter>> meters;
      for (const auto& w : meters_) {
        if (auto m = w.lock()) meters.push_back(std::move(m));
      }
      lock.unlock();
      tick(meters);
      lock.lock();
    }
  }

  void tick(const std::vector<std::shared_ptr<SlotMeter>>& meters) {
    std::vector<TaskMemory> running;
    for (const auto& meter : meters) {
      meter->sample();
      if (auto task = meter->running()) running.push_back(std::move(*task));
    }
    if (warned_low_memory_ || running.empty()) return;
    auto machine = read_meminfo();
    if (!machine) return;
    if (auto culprit = low_memory_culprit(*machine, running)) {
      warned_low_memory_ = true;
      kLog.warn("machine memory is low; the task holding the most is named",
                {{"task_id", culprit->task_id},
                 {"slot", culprit->flat_index},
                 {"task_memory", format_byte_size(culprit->rss_bytes)},
                 {"available", format_byte_size(machine->available_bytes)},
                 {"total", format_byte_size(machine->total_bytes)}});
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::weak_ptr<SlotMeter>> meters_;
  bool stop_ = false;
  bool warned_low_memory_ = false;  // sampler thread only
  std::thread thread_;
};

}  // namespace

void CostLedger::add(const std::vector<ProcSample>& tree) {
  std::unordered_map<pid_t, const ProcSample*> now;
  now.reserve(tree.size());
  std::uint64_t rss = 0;
  for (const auto& p : tree) {
    now.emplace(p.pid, &p);
    rss += p.rss_bytes;
  }
  // Processes gone since the last reading (or whose pid now names another
  // process).
  for (auto it = live_.begin(); it != live_.end();) {
    auto seen = now.find(it->first);
    if (seen != now.end() && seen->second->start_ticks == it->second.start_ticks) {
      ++it;
      continue;
    }
    const Entry& gone = it->second;
    if (now.contains(gone.ppid)) {
      // Its parent is still in the tree and has (or will have) waited for it:
      // the parent's reaped time now includes all of it.
      reaped_baselines_ += gone.baseline;
    } else {
      departed_ += gone.last - std::min(gone.last, gone.baseline);
    }
    it = live_.erase(it);
  }
  for (const auto& p : tree) {
    auto [it, fresh] = live_.try_emplace(p.pid);
    Entry& e = it->second;
    if (fresh) {
      e.ppid = p.ppid;
      e.start_ticks = p.start_ticks;
      e.baseline = p.start_ticks >= task_start_ ? 0 : p.cpu_ticks();
    }
    e.ppid = p.ppid;
    e.last = std::max(e.last, p.cpu_ticks());
  }
  rss_ = rss;
  peak_ = std::max(peak_, rss);
}

std::uint64_t CostLedger::cpu_ticks() const {
  std::uint64_t total = departed_;
  for (const auto& [pid, e] : live_) total += e.last - std::min(e.last, e.baseline);
  return total - std::min(total, reaped_baselines_);
}

namespace {

// The reached figure is past the limit, so it must read past it: where the
// usual rounding shows both alike ("limit of 200 MiB (reached 200 MiB)"), it
// gets the decimals that tell them apart, or in the end its bytes.
std::string reached_text(std::uint64_t limit_bytes, std::uint64_t reached_bytes) {
  std::string text = format_byte_size(reached_bytes);
  if (reached_bytes <= limit_bytes || text != format_byte_size(limit_bytes)) return text;
  ScaledBytes reached = scale_bytes(reached_bytes);
  // The limit in the reached figure's unit.
  double limit =
      static_cast<double>(limit_bytes) * reached.value / static_cast<double>(reached_bytes);
  for (int decimals = 1; decimals <= 3; ++decimals) {
    char shown[48], bound[48];
    std::snprintf(shown, sizeof shown, "%.*f", decimals, reached.value);
    std::snprintf(bound, sizeof bound, "%.*f", decimals, limit);
    if (std::string(shown) != bound) return std::string(shown) + " " + reached.unit;
  }
  return std::to_string(reached_bytes) + " B";
}

}  // namespace

std::string slot_memory_exceeded_message(std::uint64_t limit_bytes, std::uint64_t reached_bytes) {
  return "task exceeded the slot memory limit of " + format_byte_size(limit_bytes) + " (reached " +
         reached_text(limit_bytes, reached_bytes) + ")";
}

std::optional<TaskMemory> low_memory_culprit(const MemInfo& machine,
                                             const std::vector<TaskMemory>& running) {
  if (running.empty() || machine.total_bytes == 0) return std::nullopt;
  double share =
      static_cast<double>(machine.available_bytes) / static_cast<double>(machine.total_bytes);
  if (share >= kLowMemoryShare) return std::nullopt;
  return *std::max_element(
      running.begin(), running.end(),
      [](const TaskMemory& a, const TaskMemory& b) { return a.rss_bytes < b.rss_bytes; });
}

SlotMeter::SlotMeter(std::uint64_t flat_index, RootPid root,
                     std::optional<std::uint64_t> limit_bytes)
    : flat_index_(flat_index), root_(std::move(root)), limit_(limit_bytes) {}

void SlotMeter::begin(std::string task_id, OnExceeded on_exceeded) {
  {
    std::lock_guard lock(mu_);
    active_ = true;
    task_id_ = std::move(task_id);
    ledger_.emplace(boot_ticks_now());
    on_exceeded_ = std::move(on_exceeded);
  }
  // The kernel's peaks start again from now, so at the end they tell the
  // task's own.
  for (const ProcSample& p : read_and_judge(/*last=*/false)) reset_peak_rss(p.pid);
  Sampler::process().add(shared_from_this());
}

TaskCost SlotMeter::finish() {
  Sampler::process().remove(this);
  std::uint64_t kernel_peaks = 0;
  for (const ProcSample& p : read_and_judge(/*last=*/true)) {
    if (p.state != 'Z') kernel_peaks += read_peak_rss(p.pid).value_or(0);
  }
  std::lock_guard lock(mu_);
  TaskCost cost;
  if (ledger_) {
    ledger_->note_peak(kernel_peaks);
    cost.cpu_us = ledger_->cpu_ticks() * micros_per_tick();
    cost.peak_rss_bytes = ledger_->peak_rss_bytes();
  }
  return cost;
}

void SlotMeter::sample() { read_and_judge(/*last=*/false); }

std::vector<ProcSample> SlotMeter::read_and_judge(bool last) {
  // One reading at a time: a kill the sampler decided on is over before
  // finish() returns, so it can never reach the slot's next task.
  std::lock_guard reading(reading_mu_);
  pid_t root = root_ ? root_() : 0;
  std::vector<ProcSample> tree = read_process_tree(root);
  OnExceeded exceeded;
  std::uint64_t rss = 0;
  {
    std::lock_guard lock(mu_);
    if (!active_ || !ledger_) return tree;
    ledger_->add(tree);
    rss = ledger_->rss_bytes();
    if (limit_ && rss > *limit_ && on_exceeded_) exceeded = std::exchange(on_exceeded_, nullptr);
    if (last) {
      active_ = false;
      on_exceeded_ = nullptr;
    }
  }
  SlotMemoryBoard::process().publish(flat_index_, rss);
  if (exceeded) {
    // Killed here and now, with SIGKILL: a polite SIGTERM would leave the
    // tree growing through its grace period.
    kill_process_tree(root);
    // The slot holds nothing now; its next host is measured afresh.
    SlotMemoryBoard::process().publish(flat_index_, 0);
    exceeded(rss);
    tree.clear();  // killed: nothing of it is left to measure
  }
  return tree;
}

std::optional<TaskMemory> SlotMeter::running() const {
  std::lock_guard lock(mu_);
  if (!active_ || !ledger_) return std::nullopt;
  return TaskMemory{task_id_, flat_index_, ledger_->rss_bytes()};
}

}  // namespace drovar
