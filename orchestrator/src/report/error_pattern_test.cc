#include "report/error_pattern.h"

#include <gtest/gtest.h>

namespace drovar {
namespace {

TEST(ErrorPattern, ParticularsBecomePlaceholders) {
  struct Case {
    const char* line;
    const char* pattern;
  };
  const Case cases[] = {
      {"could not parse record 141", "could not parse record <n>"},
      {"could not parse record 15", "could not parse record <n>"},
      {"timeout after 2.5s (limit -3)", "timeout after <n>s (limit <n>)"},
      {"task t05 failed", "task t<n> failed"},
      {"KeyError: 'missing'", "KeyError: <str>"},
      {R"(bad value "a b" for key `k`)", "bad value <str> for key <str>"},
      {"can't open 'x'", "can't open <str>"},
      {R"(escaped "a \" b" end)", "escaped <str> end"},
      {"unterminated 'quote", "unterminated 'quote"},
      {"No such file: /tmp/run-7/data.json.", "No such file: <path>."},
      {"open ./data/x.csv: denied", "open <path>: denied"},
      {"wrote data/out.json, stop", "wrote <path>, stop"},
      {"path=/var/lib/x", "path=<path>"},
      {"ratio 1/2 on 2024/05/01", "ratio <n>/<n> on <n>/<n>/<n>"},
      {"attempt 17cc1c2e-e44c-4558-8c23-7b1111593980 lost", "attempt <hex> lost"},
      {"commit deadbeef12 at 0x7f3a", "commit <hex> at <hex>"},
      {"deadbeef and cafe1", "deadbeef and cafe<n>"},  // no digit / too short: not ids
      {"e2e failed", "e<n>e failed"},
      {"", ""},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_pattern(c.line), c.pattern) << c.line;
}

}  // namespace
}  // namespace drovar
