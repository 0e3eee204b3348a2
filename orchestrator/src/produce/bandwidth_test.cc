#include "produce/bandwidth.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace drovar {
namespace {

TEST(Bandwidth, AcceptedAndRefusedSpellings) {
  struct Case {
    const char* text;
    std::uint64_t bytes;  // 0: refused with `error`
    const char* error;
  };
  const Case cases[] = {
      {"10mbps", 1250000, nullptr},
      {"2mb/s", 2000000, nullptr},
      {"1bps", 1, nullptr},  // one bit still needs a whole byte
      {"9 KBPS", 1125, nullptr},
      {"  3 Gb/s ", 3000000000, nullptr},
      {"12bps", 2, nullptr},
      {"7b/s", 7, nullptr},
      {"18446744073709551615b/s", 18446744073709551615ull, nullptr},
      {"1.5mbps", 0, "invalid bandwidth `1.5mbps`"},
      {"mbps", 0, "invalid bandwidth `mbps`"},
      {"-3mbps", 0, "invalid bandwidth `-3mbps`"},
      {"+3mbps", 0, "invalid bandwidth `+3mbps`"},
      {"1 0mbps", 0, "invalid bandwidth `1 0mbps`"},
      {"10 mbit", 0, "invalid bandwidth `10 mbit`; use e.g. `10mbps` or `2mb/s`"},
      {"10", 0, "invalid bandwidth `10`; use e.g. `10mbps` or `2mb/s`"},
      {"", 0, "invalid bandwidth ``; use e.g. `10mbps` or `2mb/s`"},
      {"0kb/s", 0, "bandwidth must be greater than zero"},
      {"20000000000gbps", 0, "bandwidth `20000000000gbps` is too large"},
      {"99999999999999999999999mbps", 0, "invalid bandwidth `99999999999999999999999mbps`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.bytes != 0) {
      EXPECT_EQ(parse_bandwidth(c.text), c.bytes);
      continue;
    }
    try {
      parse_bandwidth(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.render(), c.error);
    }
  }
}

}  // namespace
}  // namespace drovar
