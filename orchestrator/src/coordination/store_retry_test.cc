#include "coordination/store_retry.h"

#include <gtest/gtest.h>

#include <vector>

namespace drovar {
namespace {
using std::chrono::milliseconds;

TEST(StoreRetry, BackoffDoublesToTwoSecondsWithinItsJitter) {
  struct Case {
    unsigned retry;
    double jitter;
    milliseconds pause;
  };
  const std::vector<Case> cases = {
      {0, 0.0, milliseconds(50)},
      {0, 0.999, milliseconds(99)},
      {1, 0.0, milliseconds(100)},
      {2, 0.5, milliseconds(300)},
      {4, 0.0, milliseconds(800)},
      {5, 0.0, milliseconds(1000)},
      {5, 0.999, milliseconds(1999)},
      {40, 0.0, milliseconds(1000)},
      {4000000000u, 1.0, milliseconds(2000)},
      {0, -3.0, milliseconds(50)},  // a draw out of range is clamped
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store_retry_backoff(c.retry, c.jitter), c.pause)
        << "retry " << c.retry << " jitter " << c.jitter;
  }
}

TEST(StoreRetry, NextStepUntilTheDeadline) {
  struct Case {
    const char* what;
    bool retryable;
    unsigned retry;
    milliseconds remaining;
    bool again;
    milliseconds pause;
    bool unreachable;
  };
  const std::vector<Case> cases = {
      {"a final failure is given up at once", false, 0, milliseconds(30000), false, milliseconds(0),
       false},
      {"a retryable one is sent again", true, 0, milliseconds(30000), true, milliseconds(50),
       false},
      {"the last pause ends on the deadline", true, 5, milliseconds(30), true, milliseconds(30),
       false},
      {"past the deadline: unreachable", true, 9, milliseconds(0), false, milliseconds(0), true},
      {"long past it", true, 9, milliseconds(-5000), false, milliseconds(0), true},
      {"final beats the deadline", false, 9, milliseconds(-1), false, milliseconds(0), false},
  };
  for (const Case& c : cases) {
    StoreRetryStep step = next_store_retry(c.retryable, c.retry, c.remaining, 0.0);
    EXPECT_EQ(step.retry, c.again) << c.what;
    EXPECT_EQ(step.pause, c.pause) << c.what;
    EXPECT_EQ(step.unreachable, c.unreachable) << c.what;
  }
}

TEST(StoreRetry, UnreachableMessageNamesTheLeaseTtl) {
  EXPECT_EQ(store_unreachable_message(30000, "x"), "run-control store unreachable for 30 s: x");
  EXPECT_EQ(store_unreachable_message(1500, "x"), "run-control store unreachable for 1.5 s: x");
  EXPECT_EQ(store_unreachable_message(1001, "x"), "run-control store unreachable for 1 s: x");
}

TEST(StoreRetry, DeadlineCountsFromTheLeasesLastRenewalElseTheFirstFailure) {
  const StoreClock::time_point failed{std::chrono::seconds(100)};
  const StoreClock::time_point renewed{std::chrono::seconds(90)};
  StoreDeadline holds_none{.ttl_ms = 3000};
  EXPECT_EQ(store_deadline(holds_none, failed), failed + std::chrono::seconds(3));
  StoreDeadline of_a_lease{.ttl_ms = 3000, .last_renewal = [&] { return renewed; }};
  EXPECT_EQ(store_deadline(of_a_lease, failed), renewed + std::chrono::seconds(3));
}

}  // namespace
}  // namespace drovar
