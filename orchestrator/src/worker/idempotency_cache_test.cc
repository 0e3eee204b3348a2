#include "worker/idempotency_cache.h"

#include <gtest/gtest.h>

namespace drovar {
namespace {

TaskResult result(const std::string& id, bool ok) {
  TaskResult r;
  r.task_id = id;
  r.ok = ok;
  return r;
}

TEST(IdempotencyCache, KeysByTaskAndEpochAndNeverKeepsCancellations) {
  IdempotencyCache cache;
  EXPECT_EQ(idempotency_key("job-7", 3), "job-7@3");
  cache.store("a@1", result("a", true));
  EXPECT_TRUE(cache.lookup("a@1")->ok);
  EXPECT_FALSE(cache.lookup("a@2"));
  cache.store("c@1", TaskResult::cancelled_result("c"));
  EXPECT_FALSE(cache.lookup("c@1"));
}

TEST(IdempotencyCache, EvictsTheOldestAndReplacesInPlace) {
  IdempotencyCache cache(3);
  cache.store("a", result("a", true));
  cache.store("b", result("b", true));
  cache.store("c", result("c", true));
  cache.store("a", result("a", false));  // replaced, keeps its place at the front
  cache.store("d", result("d", true));   // evicts a, the oldest key
  EXPECT_FALSE(cache.lookup("a"));
  EXPECT_TRUE(cache.lookup("b"));
  EXPECT_TRUE(cache.lookup("d"));
  EXPECT_EQ(cache.size(), 3u);
}

}  // namespace
}  // namespace drovar
