#include "annalet/src/stored_run.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace drovar::annalet {
namespace {

RunLeaseRecord lease(std::optional<std::string> attempt) {
  return RunLeaseRecord{"r", "t", 2, "owner", 10, 20, std::move(attempt)};
}

CommittedRun commit(std::optional<std::string> task, std::string attempt, std::uint64_t epoch,
                    std::optional<std::uint64_t> mark) {
  return CommittedRun{
      {"r", std::move(task), std::move(attempt), epoch, RunState::kCompleted, mark, "sha256:d"},
      30};
}

TEST(StoredRun, EveryRecordReadsBackAsItWas) {
  const RunControlRecord cases[] = {
      {1, "r", std::nullopt, std::nullopt},
      {2, "r", lease(std::nullopt), std::nullopt},
      {3, "r", lease("a"), commit("t", "a", 2, std::nullopt)},
      // Fields that differ from the lease's, or are null where the lease's are not, stay.
      {4, "r", lease("a"), commit(std::nullopt, "b", 1, 7)},
      {5, "r", lease(std::nullopt), commit("t", "a", 2, std::nullopt)},
      {6, "r", std::nullopt, commit("t", "a", 2, std::nullopt)},
  };
  for (const auto& run : cases) {
    EXPECT_EQ(run_from_stored("r", stored_run_text(run)), run) << to_compact(to_json(run));
  }
}

TEST(StoredRun, ACommittedRunKeepsNothingTwice) {
  EXPECT_EQ(stored_run_text({3, "r", lease("a"), commit("t", "a", 2, std::nullopt)}),
            R"([3,["t",2,"owner",10,20,"a"],["completed","sha256:d",30]])");
  EXPECT_EQ(stored_run_text({4, "r", lease("a"), commit(std::nullopt, "a", 1, 7)}),
            R"([4,["t",2,"owner",10,20,"a"],["completed","sha256:d",30,)"
            R"({"task_id":null,"lease_epoch":1,"event_high_watermark":7}]])");
}

TEST(StoredRun, ADamagedRowIsAnError) {
  for (const char* text : {"[1]", "[1,[\"t\",1],null]", "[1,null,[\"completed\"]]", "nope"}) {
    EXPECT_THROW(run_from_stored("r", text), Error) << text;
  }
}

TEST(StoredRun, AWholeRecordFromAnEarlierVersionReadsTheSame) {
  RunControlRecord run{3, "r", lease("a"), commit("t", "a", 2, std::nullopt)};
  EXPECT_EQ(run_from_stored("r", to_compact(to_json(run))), run);
}

}  // namespace
}  // namespace drovar::annalet
