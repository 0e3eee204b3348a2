// Wall-clock readings in the two units the system exchanges: results carry
// seconds since the Unix epoch as a double; records exchanged with the
// companions carry Unix milliseconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace drovar {

// Seconds since the Unix epoch with a fractional part; 0.0 for a clock set
// before the epoch.
double unix_seconds_now();
double unix_seconds(std::chrono::system_clock::time_point t);

// Milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t unix_millis_now();

}  // namespace drovar
