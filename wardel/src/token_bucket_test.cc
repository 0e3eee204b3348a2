#include "wardel/src/token_bucket.h"

#include <gtest/gtest.h>

namespace drovar::wardel {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(TokenBucket, LongRunAverageIsTheRate) {
  // 100 KB/s, read in the bucket's own steps for ten simulated seconds: the
  // bytes let through stay within one burst of rate × time.
  auto t = TokenBucket::Clock::time_point();
  TokenBucket bucket(100000, t);
  std::uint64_t passed = 0;
  auto end = t + seconds(10);
  while (t < end) {
    nanoseconds wait = bucket.take(bucket.read_size(), t);
    passed += bucket.read_size();
    t += wait;
  }
  EXPECT_NEAR(static_cast<double>(passed), 1000000.0, 10000.0 + bucket.read_size());
}

TEST(TokenBucket, DebtFromALargeReadIsWaitedOff) {
  auto t = TokenBucket::Clock::time_point();
  TokenBucket bucket(1000, t);  // burst: 1 KiB
  EXPECT_EQ(bucket.take(1024, t), nanoseconds(0));
  EXPECT_EQ(bucket.take(500, t), milliseconds(500));
  // Waiting less than owed still leaves a wait.
  EXPECT_EQ(bucket.take(0, t + milliseconds(200)), milliseconds(300));
  // Idle time refills no further than the burst.
  EXPECT_EQ(bucket.take(1024, t + seconds(100)), nanoseconds(0));
  EXPECT_EQ(bucket.take(1000, t + seconds(100)), seconds(1));
}

TEST(TokenBucket, UnlimitedAndRateChanges) {
  auto t = TokenBucket::Clock::time_point();
  TokenBucket bucket(0, t);
  EXPECT_EQ(bucket.take(1 << 30, t), nanoseconds(0));
  EXPECT_EQ(bucket.read_size(), 1u << 20);
  bucket.set_rate(2000, t);  // a grant arrives: starts with a full burst
  EXPECT_EQ(bucket.read_size(), 100u);
  EXPECT_EQ(bucket.take(1024, t), nanoseconds(0));
  EXPECT_EQ(bucket.take(2000, t), seconds(1));
  bucket.set_rate(1000, t);  // the debt stays and is paid at the new rate
  EXPECT_EQ(bucket.take(0, t), seconds(2));
  bucket.set_rate(0, t);
  EXPECT_EQ(bucket.take(1 << 30, t), nanoseconds(0));
}

}  // namespace
}  // namespace drovar::wardel
