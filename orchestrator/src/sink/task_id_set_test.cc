#include "sink/task_id_set.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace drovar {
namespace {

TEST(TaskIdSet, BehavesAsASetThroughGrowthErasureAndReinsertion) {
  TaskIdSet ids;
  std::set<std::string> model;
  // Enough ids for several rebuilds, with erasures (left behind as tombstones)
  // and reinsertions of erased ids in between.
  for (int i = 0; i < 20000; ++i) {
    std::string id = "t" + std::to_string(i % 7000) + (i % 3 == 0 ? "/x" : "");
    if (i % 5 == 4) {
      EXPECT_EQ(ids.erase(id), model.erase(id)) << id;
    } else {
      EXPECT_EQ(ids.insert(id), model.insert(id).second) << id;
    }
  }
  EXPECT_EQ(ids.size(), model.size());
  std::set<std::string> iterated(ids.begin(), ids.end());
  EXPECT_EQ(iterated, model);
  for (int i = 0; i < 7000; ++i) {
    for (std::string id : {"t" + std::to_string(i), "t" + std::to_string(i) + "/x"}) {
      EXPECT_EQ(ids.contains(id), model.count(id) == 1) << id;
    }
  }
}

TEST(TaskIdSet, EmptyIdsAndPrefixesAreDistinctMembers) {
  TaskIdSet ids{"", "a", "ab"};
  EXPECT_TRUE(ids.contains(""));
  EXPECT_FALSE(ids.contains("b"));
  EXPECT_EQ(ids.erase("a"), 1u);
  EXPECT_EQ(ids.erase("a"), 0u);
  EXPECT_TRUE(ids.contains("ab"));
  EXPECT_EQ(ids.size(), 2u);
}

TEST(TaskIdSet, EqualityIgnoresInsertionOrderAndErasedIds) {
  TaskIdSet a{"x", "y", "z"};
  TaskIdSet b{"z", "y", "gone", "x"};
  EXPECT_NE(a, b);
  b.erase("gone");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.erase_if([](const std::string& id) { return id != "y"; }), 2u);
  EXPECT_EQ(a, (TaskIdSet{"y"}));
  EXPECT_EQ(TaskIdSet(), TaskIdSet{});
}

}  // namespace
}  // namespace drovar
