// The human notations of the command line: durations ("90s", "30m", "1h")
// and byte sizes ("4MiB", "500KB", "1048576"). Pure functions, so every
// accepted and refused spelling is tested directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace drovar {

// A whole number followed by one unit: "ms", "s", "m" or "h". Zero and values
// past a year are refused. Throws Error naming what was expected.
std::chrono::milliseconds parse_duration(std::string_view text);

// A whole number of bytes, optionally followed by "B", "KB", "MB", "GB"
// (powers of 1000) or "KiB", "MiB", "GiB" (powers of 1024); units are not
// case-sensitive. Zero is refused, and so is anything above `max`. Throws
// Error naming what was expected.
std::uint64_t parse_byte_size(std::string_view text, std::uint64_t max);

}  // namespace drovar
