#include "base/backoff.h"

#include <gtest/gtest.h>

namespace drovar {
namespace {

using namespace std::chrono_literals;

TEST(RetryPause, DoublesFromTheFirstUpToTheMost) {
  struct Case {
    unsigned attempt;
    std::chrono::milliseconds first, most, pause;
  };
  const Case cases[] = {
      {1, 10ms, 300ms, 10ms},  {2, 10ms, 300ms, 20ms},   {5, 10ms, 300ms, 160ms},
      {6, 10ms, 300ms, 300ms}, {1000, 10ms, 300ms, 300ms}, {1, 500ms, 300ms, 300ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retry_pause(c.attempt, c.first, c.most), c.pause) << c.attempt;
  }
}

}  // namespace
}  // namespace drovar
