// Millisecond counts from a RunSpec as durations a timer can take.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace drovar::wardel {

// Values beyond a century are a century: RunSpec fields are unsigned 64-bit,
// and adding a larger one to the clock's now would overflow.
inline std::chrono::milliseconds timer_duration(std::uint64_t ms) {
  constexpr std::uint64_t kCentury = 100ULL * 366 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kCentury)));
}

}  // namespace drovar::wardel
