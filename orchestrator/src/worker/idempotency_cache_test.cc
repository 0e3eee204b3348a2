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
  cache.store("a@1", result("a", true), "text-a");
  EXPECT_EQ(cache.lookup("a@1"), "text-a");
  EXPECT_FALSE(cache.lookup("a@2"));
  cache.store("c@1", TaskResult::cancelled_result("c"), "text-c");
  EXPECT_FALSE(cache.lookup("c@1"));
}

TEST(IdempotencyCache, EvictsTheOldestAndReplacesInPlace) {
  IdempotencyCache cache(3);
  cache.store("a", result("a", true), "1");
  cache.store("b", result("b", true), "1");
  cache.store("c", result("c", true), "1");
  cache.store("a", result("a", false), "2");  // replaced, keeps its place at the front
  cache.store("d", result("d", true), "1");   // evicts a, the oldest key
  EXPECT_FALSE(cache.lookup("a"));
  EXPECT_TRUE(cache.lookup("b"));
  EXPECT_TRUE(cache.lookup("d"));
  EXPECT_EQ(cache.size(), 3u);
}

// Bytes count the key and the text; the bound is 10 here.
TEST(IdempotencyCache, IsBoundedByBytesAndNeverKeepsAResultLargerThanTheBound) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> stores;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"fits", {{"a", "1234"}, {"b", "1234"}}, {"a", "b"}},
      {"oldest goes", {{"a", "1234"}, {"b", "1234"}, {"c", "12"}}, {"b", "c"}},
      {"several go", {{"a", "12"}, {"b", "12"}, {"c", "12"}, {"d", "12345678"}}, {"d"}},
      {"too large alone", {{"a", "12"}, {"b", "1234567890"}}, {"a"}},
      {"too large drops the key's old text", {{"a", "12"}, {"a", "1234567890"}}, {}},
      {"a replaced front key stays", {{"a", "12"}, {"b", "123"}, {"a", "1234"}}, {"a", "b"}},
      {"a grown front key evicts the next", {{"a", "12"}, {"b", "123"}, {"a", "123456"}}, {"a"}},
  };
  for (const auto& c : cases) {
    IdempotencyCache cache(100, 10);
    for (const auto& [key, text] : c.stores) cache.store(key, result(key, true), text);
    std::vector<std::string> kept;
    for (std::string key : {"a", "b", "c", "d"}) {
      if (cache.lookup(key)) kept.push_back(key);
    }
    EXPECT_EQ(kept, c.kept) << c.name;
    EXPECT_LE(cache.bytes(), 10u) << c.name;
  }
}

}  // namespace
}  // namespace drovar
