#include "base/resource_usage.h"

#include <cmath>
#include <cstdio>

namespace drovar {

ScaledBytes scale_bytes(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return {value, kUnits[unit]};
}

std::string format_byte_size(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  auto [value, unit] = scale_bytes(bytes);
  char text[32];
  // Rounding may carry into the next unit's range ("1023.96 KiB" shows as
  // "1024 KiB"); that reads fine and is never below the true figure's unit.
  if (value >= 100) {
    std::snprintf(text, sizeof text, "%.0f %s", value, unit);
  } else {
    double tenths = std::round(value * 10) / 10;
    if (tenths == std::floor(tenths)) {
      std::snprintf(text, sizeof text, "%.0f %s", tenths, unit);
    } else {
      std::snprintf(text, sizeof text, "%.1f %s", tenths, unit);
    }
  }
  return text;
}

std::string format_cpu_time(std::uint64_t micros) {
  std::uint64_t tenths = (micros + 50'000) / 100'000;
  char text[32];
  if (tenths < 600) {
    std::snprintf(text, sizeof text, "%llu.%llus", static_cast<unsigned long long>(tenths / 10),
                  static_cast<unsigned long long>(tenths % 10));
  } else {
    std::uint64_t seconds = tenths / 10;
    std::snprintf(text, sizeof text, "%llum%02llus", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  }
  return text;
}

SlotMemoryBoard& SlotMemoryBoard::process() {
  static SlotMemoryBoard board;
  return board;
}

void SlotMemoryBoard::publish(std::uint64_t flat_index, std::uint64_t rss_bytes) {
  std::lock_guard lock(mu_);
  // Flat indexes are small and dense (slot-list positions); a bound keeps a
  // saturated index from asking for an absurd vector.
  if (flat_index >= (1u << 16)) return;
  if (slots_.size() <= flat_index) slots_.resize(flat_index + 1);
  slots_[flat_index] = rss_bytes;
}

std::vector<std::optional<std::uint64_t>> SlotMemoryBoard::snapshot() const {
  std::lock_guard lock(mu_);
  return slots_;
}

}  // namespace drovar
