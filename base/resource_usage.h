// What a task cost the machine, and how such figures are written for people.
//
// A slot measures the CPU time and the peak resident memory of its plan host
// (and everything the host started) while a task runs; the figures travel to
// the driver beside the task's result and end up in observation and the
// report. The slots of this process also publish their current memory on a
// process-wide board that the progress line and the fleet snapshots read.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace drovar {

struct TaskCost {
  // User plus system CPU time of the plan host and its descendants during the
  // task, in microseconds (measured in clock ticks, so a multiple of 10 ms on
  // most kernels).
  std::uint64_t cpu_us = 0;
  // Highest resident memory of the plan host and its descendants seen during
  // the task, summed over the processes, in bytes.
  std::uint64_t peak_rss_bytes = 0;
  bool operator==(const TaskCost&) const = default;
};

// `bytes` in the largest binary unit ("B", "KiB", "MiB", …) in which it is at
// least 1, as that unit's value.
struct ScaledBytes {
  double value = 0;
  const char* unit = "B";
};
ScaledBytes scale_bytes(std::uint64_t bytes);

// "512 B", "340 MiB", "2 GiB", "2.1 GiB": binary units, one decimal below 100
// of the unit and none from 100 on, a trailing ".0" dropped.
std::string format_byte_size(std::uint64_t bytes);

// "0.9s", "12.3s", "1m05s": tenths of a second below a minute.
std::string format_cpu_time(std::uint64_t micros);

// Current resident memory of each slot of this process, by the slot's flat
// index. Slots publish after every sample; readers take a copy. Slots of
// other processes (other ranks) are unknown here and read as absent.
class SlotMemoryBoard {
 public:
  static SlotMemoryBoard& process();

  void publish(std::uint64_t flat_index, std::uint64_t rss_bytes);
  // One entry per flat index up to the highest published one.
  std::vector<std::optional<std::uint64_t>> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::optional<std::uint64_t>> slots_;
};

}  // namespace drovar
