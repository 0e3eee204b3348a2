#include "wardel/src/leftovers.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace drovar::wardel {
namespace {

TEST(ProcStat, ReadsStateAndParentAfterTheCommandName) {
  struct Case {
    std::string_view text;
    std::optional<char> state;
    pid_t parent;
  };
  const std::vector<Case> cases = {
      {"42 (sleep) S 7 42 42 0 -1", 'S', 7},
      {"42 (a) b) (c) Z 1 42 42", 'Z', 1},  // a name with parentheses and spaces
      {"42 (x) R 123456\n", 'R', 123456},
      {"42 (x)", std::nullopt, 0},
      {"42 (x) S", std::nullopt, 0},
      {"42 (x) S abc 1", std::nullopt, 0},
      {"no parenthesis S 1", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto stat = parse_proc_stat(c.text);
    ASSERT_EQ(stat.has_value(), c.state.has_value()) << c.text;
    if (!stat) continue;
    EXPECT_EQ(stat->state, *c.state) << c.text;
    EXPECT_EQ(stat->parent, c.parent) << c.text;
  }
}

TEST(ProcStat, ThisProcessIsADescendantOfItsParent) {
  auto below = live_descendants(::getppid());
  EXPECT_NE(std::find(below.begin(), below.end(), ::getpid()), below.end());
}

}  // namespace
}  // namespace drovar::wardel
