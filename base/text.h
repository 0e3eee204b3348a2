// Small text helpers shared by the readers of child output and plan lines.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace drovar {

// `s` without leading and trailing ASCII white space (space, tab, CR, LF, FF, VT).
constexpr std::string_view trim_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// `s` read as a plain decimal unsigned 64-bit number: digits only, no sign, no
// space, no overflow; nothing otherwise.
inline std::optional<std::uint64_t> parse_decimal_u64(std::string_view s) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace drovar
