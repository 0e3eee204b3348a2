// Small text helpers shared by the readers of child output and plan lines.
#pragma once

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

}  // namespace drovar
