#include "cli/units.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace drovar {
namespace {

using std::chrono::milliseconds;

std::string error_of(auto&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.render();
  }
  return "";
}

TEST(Units, Durations) {
  struct Case {
    const char* text;
    long long ms;  // -1: refused with `error`
    const char* error;
  };
  const Case cases[] = {
      {"90s", 90'000, nullptr},
      {"30m", 1'800'000, nullptr},
      {"1h", 3'600'000, nullptr},
      {"250ms", 250, nullptr},
      {"2H", 7'200'000, nullptr},
      {"0s", -1, "duration must be greater than zero, got \"0s\""},
      {"30", -1, "expected a duration such as 90s, 30m or 1h, got \"30\""},
      {"m", -1, "expected a duration such as 90s, 30m or 1h, got \"m\""},
      {"-5s", -1, "expected a duration such as 90s, 30m or 1h, got \"-5s\""},
      {"1.5h", -1, "expected a duration such as 90s, 30m or 1h, got \"1.5h\""},
      {"10d", -1, "expected a duration such as 90s, 30m or 1h, got \"10d\""},
      {"99999999999h", -1, "duration \"99999999999h\" is too long"},
      {"99999999999999999999999s", -1,
       "expected a duration such as 90s, 30m or 1h, got \"99999999999999999999999s\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.ms >= 0) {
      EXPECT_EQ(parse_duration(c.text), milliseconds(c.ms));
    } else {
      EXPECT_EQ(error_of([&] { parse_duration(c.text); }), c.error);
    }
  }
}

TEST(Units, ByteSizes) {
  constexpr std::uint64_t kMax = 1ull << 30;
  struct Case {
    const char* text;
    long long bytes;  // -1: refused with `error`
    const char* error;
  };
  const Case cases[] = {
      {"1048576", 1048576, nullptr},
      {"4MiB", 4 << 20, nullptr},
      {"4mib", 4 << 20, nullptr},
      {"500KB", 500'000, nullptr},
      {"2MB", 2'000'000, nullptr},
      {"1GiB", 1 << 30, nullptr},
      {"10B", 10, nullptr},
      {"0", -1, "size must be greater than zero, got \"0\""},
      {"2GiB", -1, "size \"2GiB\" is too large (at most 1073741824 bytes)"},
      {"4 MiB", -1, "expected a size such as 4MiB, 500KB or 1048576, got \"4 MiB\""},
      {"4XB", -1, "expected a size such as 4MiB, 500KB or 1048576, got \"4XB\""},
      {"", -1, "expected a size such as 4MiB, 500KB or 1048576, got \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.bytes >= 0) {
      EXPECT_EQ(parse_byte_size(c.text, kMax), static_cast<std::uint64_t>(c.bytes));
    } else {
      EXPECT_EQ(error_of([&] { parse_byte_size(c.text, kMax); }), c.error);
    }
  }
}

}  // namespace
}  // namespace drovar
