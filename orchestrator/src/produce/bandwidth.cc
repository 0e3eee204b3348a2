#include "produce/bandwidth.h"

#include <string>

#include "base/error.h"
#include "base/text.h"

namespace drovar {
namespace {

struct Unit {
  std::string_view suffix;
  std::uint64_t multiplier;
  bool bits;
};

// Longer bit units come before "bps" and byte units before "b/s": the first
// suffix that ends the text wins, and "10mbps" must read as megabits rather
// than as "10m" bits.
constexpr Unit kUnits[] = {
    {"gbps", 1000000000, true},  {"mbps", 1000000, true},  {"kbps", 1000, true},  {"bps", 1, true},
    {"gb/s", 1000000000, false}, {"mb/s", 1000000, false}, {"kb/s", 1000, false}, {"b/s", 1, false},
};

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

std::uint64_t parse_bandwidth(std::string_view text) {
  const std::string lower = ascii_lower(trim_space(text));
  const std::string shown(text);
  for (const Unit& unit : kUnits) {
    if (!std::string_view(lower).ends_with(unit.suffix)) continue;
    std::string_view number =
        trim_space(std::string_view(lower).substr(0, lower.size() - unit.suffix.size()));
    std::optional<std::uint64_t> value = parse_decimal_u64(number);
    if (!value) throw Error("invalid bandwidth `" + shown + "`");
    std::uint64_t scaled = 0;
    if (__builtin_mul_overflow(*value, unit.multiplier, &scaled)) {
      throw Error("bandwidth `" + shown + "` is too large");
    }
    std::uint64_t bytes = unit.bits ? scaled / 8 + (scaled % 8 != 0 ? 1 : 0) : scaled;
    if (bytes == 0) throw Error("bandwidth must be greater than zero");
    return bytes;
  }
  throw Error("invalid bandwidth `" + shown + "`; use e.g. `10mbps` or `2mb/s`");
}

}  // namespace drovar
