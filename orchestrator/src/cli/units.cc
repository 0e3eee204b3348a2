#include "cli/units.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace drovar {
namespace {

// Splits "30m" into 30 and "m"; false when no digits lead or they overflow.
bool split_number(std::string_view text, std::uint64_t& number, std::string& unit) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, number);
  if (ec != std::errc() || ptr == text.data()) return false;
  unit.assign(ptr, end);
  std::transform(unit.begin(), unit.end(), unit.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return true;
}

}  // namespace

std::chrono::milliseconds parse_duration(std::string_view text) {
  static constexpr std::pair<const char*, std::uint64_t> kUnits[] = {
      {"ms", 1}, {"s", 1000}, {"m", 60'000}, {"h", 3'600'000}};
  constexpr std::uint64_t kYearMs = 366ull * 24 * 3'600'000;
  std::string expected = "expected a duration such as 90s, 30m or 1h, got " + quoted(text);
  std::uint64_t number = 0;
  std::string unit;
  if (!split_number(text, number, unit)) throw Error(expected);
  for (const auto& [name, scale] : kUnits) {
    if (unit != name) continue;
    if (number == 0) throw Error("duration must be greater than zero, got " + quoted(text));
    if (number > kYearMs / scale) throw Error("duration " + quoted(text) + " is too long");
    return std::chrono::milliseconds(number * scale);
  }
  throw Error(expected);
}

std::uint64_t parse_byte_size(std::string_view text, std::uint64_t max) {
  static constexpr std::pair<const char*, std::uint64_t> kUnits[] = {
      {"", 1},           {"b", 1},
      {"kb", 1000},      {"mb", 1000'000},         {"gb", 1000'000'000},
      {"kib", 1ull << 10}, {"mib", 1ull << 20}, {"gib", 1ull << 30}};
  std::string expected = "expected a size such as 4MiB, 500KB or 1048576, got " + quoted(text);
  std::uint64_t number = 0;
  std::string unit;
  if (!split_number(text, number, unit)) throw Error(expected);
  for (const auto& [name, scale] : kUnits) {
    if (unit != name) continue;
    if (number == 0) throw Error("size must be greater than zero, got " + quoted(text));
    if (number > max / scale) {
      throw Error("size " + quoted(text) + " is too large (at most " + std::to_string(max) +
                  " bytes)");
    }
    return number * scale;
  }
  throw Error(expected);
}

}  // namespace drovar
