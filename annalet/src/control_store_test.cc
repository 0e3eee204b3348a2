#include "annalet/src/control_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace drovar::annalet {
namespace {

constexpr std::uint64_t kNow = 1000000;

template <typename T>
T as(ControlResponse r) {
  EXPECT_TRUE(std::holds_alternative<T>(r)) << to_compact(to_json(r));
  return std::get<T>(std::move(r));
}

class StoreTest : public ::testing::Test {
 protected:
  TempDir dir_ = TempDir::create("annalet-store-test-");
  std::filesystem::path root() const { return dir_.path() / "run-control"; }
};

TEST_F(StoreTest, RecordsSurviveAReopen) {
  {
    ControlStore store = ControlStore::open(root());
    auto acquired = as<LeaseAcquireResponse>(
        store.handle(AcquireLeaseRequest{"r1", "t1", "me", 30000}, kNow));
    ASSERT_TRUE(std::holds_alternative<LeaseAcquired>(acquired.outcome));
    EXPECT_TRUE(as<BooleanResponse>(store.handle(BindAttemptRequest{"r1", 1, "a1"}, kNow)).value);
    RunCommit commit{"r1", "t1", "a1", 1, RunState::kCompleted, std::nullopt, "sha256:x"};
    auto committed = as<CommitRunResponse>(store.handle(CommitRunRequest{commit}, kNow + 1));
    ASSERT_TRUE(std::holds_alternative<CommitCommitted>(committed.outcome));
    EXPECT_TRUE(as<BooleanResponse>(
                    store.handle(PublishAttemptTerminalRequest{"r1", "a1", 1, {{"k", 1}}}, kNow))
                    .value);
  }
  ControlStore store = ControlStore::open(root());
  auto runs = as<RunsResponse>(store.handle(ListRunsRequest{}, kNow)).runs;
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].run_id, "r1");
  ASSERT_TRUE(runs[0].commit);
  EXPECT_EQ(runs[0].commit->commit.result_digest, "sha256:x");
  EXPECT_EQ(runs[0].commit->committed_at_unix_ms, kNow + 1);
  EXPECT_EQ(runs[0].revision, 3u);  // acquired, bound, committed
  auto attempt = as<AttemptResponse>(store.handle(GetAttemptRequest{"r1"}, kNow)).attempt;
  ASSERT_TRUE(attempt);
  EXPECT_EQ(attempt->state, AttemptState::kTerminal);
  EXPECT_EQ(attempt->terminal_result, (OrderedJson{{"k", 1}}));
  EXPECT_FALSE(as<RunResponse>(store.handle(GetRunRequest{"nope"}, kNow)).run);
  EXPECT_FALSE(as<AttemptResponse>(store.handle(GetAttemptRequest{"nope"}, kNow)).attempt);
}

TEST_F(StoreTest, ACommitDropsItsRunsAttempt) {
  ControlStore store = ControlStore::open(root());
  for (const char* run : {"r1", "r2"}) {
    store.handle(AcquireLeaseRequest{run, "t", "me", 30000}, kNow);
    EXPECT_TRUE(as<BooleanResponse>(
                    store.handle(PublishAttemptTerminalRequest{run, "a1", 1, {{"k", 1}}}, kNow))
                    .value);
  }
  RunCommit commit{"r1", "t", "a1", 1, RunState::kCompleted, std::nullopt, "sha256:x"};
  as<CommitRunResponse>(store.handle(CommitRunRequest{commit}, kNow));
  EXPECT_FALSE(as<AttemptResponse>(store.handle(GetAttemptRequest{"r1"}, kNow)).attempt);
  // An uncommitted Run keeps its Attempt: a later driver commits from it.
  EXPECT_TRUE(as<AttemptResponse>(store.handle(GetAttemptRequest{"r2"}, kNow)).attempt);
  // The same commit again is answered as before.
  EXPECT_TRUE(std::holds_alternative<CommitAlreadyCommitted>(
      as<CommitRunResponse>(store.handle(CommitRunRequest{commit}, kNow)).outcome));
}

TEST_F(StoreTest, RunsAreListedAPageAtATimeInRunIdOrder) {
  ControlStore store = ControlStore::open(root());
  for (const char* run : {"b", "a-2", "c", "a-1"}) {
    store.handle(AcquireLeaseRequest{run, "t", "me", 30000}, kNow);
  }
  auto ids = [&](ListRunsRequest request) {
    std::vector<std::string> out;
    for (auto& run : as<RunsResponse>(store.handle(request, kNow)).runs) out.push_back(run.run_id);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids({std::nullopt, 2}), (V{"a-1", "a-2"}));
  EXPECT_EQ(ids({"a-2", 2}), (V{"b", "c"}));
  EXPECT_EQ(ids({"a-", 1}), V{"a-1"});
  EXPECT_EQ(ids({"c", 2}), V{});
  EXPECT_EQ(ids({}), (V{"a-1", "a-2", "b", "c"}));  // no limit: every Run
}

TEST_F(StoreTest, ARefusedRequestChangesNothing) {
  ControlStore store = ControlStore::open(root());
  store.handle(AcquireLeaseRequest{"r1", "t1", "me", 30000}, kNow);
  auto before = as<RunResponse>(store.handle(GetRunRequest{"r1"}, kNow)).run;
  RunCommit running{"r1", "t1", "a1", 1, RunState::kRunning, std::nullopt, "sha256:x"};
  as<ErrorResponse>(store.handle(CommitRunRequest{running}, kNow));
  EXPECT_EQ(as<RunResponse>(store.handle(GetRunRequest{"r1"}, kNow)).run, before);
}

TEST_F(StoreTest, TakeoverSupersedesAFailedCommitButNeverACompletedOne) {
  ControlStore store = ControlStore::open(root());
  auto commit_as = [&](const std::string& run_id, std::uint64_t epoch, RunState state) {
    RunCommit c{run_id, "t", "a" + std::to_string(epoch), epoch, state, std::nullopt, "sha256:1"};
    return as<CommitRunResponse>(store.handle(CommitRunRequest{c}, kNow)).outcome;
  };
  store.handle(AcquireLeaseRequest{"failed", "t", "me", 30000}, kNow);
  commit_as("failed", 1, RunState::kFailed);
  store.handle(AcquireLeaseRequest{"done", "t", "me", 30000}, kNow);
  commit_as("done", 1, RunState::kCompleted);

  auto rerun = as<LeaseAcquireResponse>(
      store.handle(TakeoverLeaseRequest{"failed", "t", "again", 30000}, kNow)).outcome;
  ASSERT_TRUE(std::holds_alternative<LeaseAcquired>(rerun));
  EXPECT_EQ(std::get<LeaseAcquired>(rerun).lease.epoch, 2u);
  // The old epoch's result is stale now; the new one commits.
  EXPECT_TRUE(std::holds_alternative<CommitStaleLease>(commit_as("failed", 1, RunState::kFailed)));
  EXPECT_TRUE(
      std::holds_alternative<CommitCommitted>(commit_as("failed", 2, RunState::kCompleted)));

  auto kept = as<LeaseAcquireResponse>(
      store.handle(TakeoverLeaseRequest{"done", "t", "again", 30000}, kNow)).outcome;
  EXPECT_TRUE(std::holds_alternative<LeaseAlreadyCommitted>(kept));

  // The superseded commit is kept aside, not lost.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store.path().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT run_id FROM superseded_commits", -1, &stmt, nullptr);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "failed");
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

TEST_F(StoreTest, RacingStoresGrantOneLeaseAndDistinctEpochs) {
  ControlStore::open(root());  // the schema, once
  constexpr int kStores = 8;
  constexpr int kRounds = 5;
  std::vector<std::vector<LeaseAcquireOutcome>> acquires(kStores), takeovers(kStores);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStores; ++i) {
    threads.emplace_back([&, i] {
      // Each thread its own connection, as separate processes would have.
      ControlStore store = ControlStore::open(root());
      std::string owner = "owner-" + std::to_string(i);
      acquires[i].push_back(
          as<LeaseAcquireResponse>(store.handle(AcquireLeaseRequest{"r", "t", owner, 60000}, kNow))
              .outcome);
      for (int round = 0; round < kRounds; ++round) {
        takeovers[i].push_back(as<LeaseAcquireResponse>(
                                   store.handle(TakeoverLeaseRequest{"r", "t", owner, 60000}, kNow))
                                   .outcome);
      }
    });
  }
  for (auto& t : threads) t.join();

  int acquired = 0;
  for (auto& list : acquires) {
    for (auto& o : list) acquired += std::holds_alternative<LeaseAcquired>(o);
  }
  EXPECT_EQ(acquired, 1);
  std::set<std::uint64_t> epochs;
  for (auto& list : takeovers) {
    std::uint64_t last = 0;
    for (auto& o : list) {
      ASSERT_TRUE(std::holds_alternative<LeaseAcquired>(o));
      std::uint64_t epoch = std::get<LeaseAcquired>(o).lease.epoch;
      EXPECT_GT(epoch, last);  // each thread sees its own grants rise
      last = epoch;
      EXPECT_TRUE(epochs.insert(epoch).second) << "epoch " << epoch << " granted twice";
    }
  }
  EXPECT_EQ(epochs.size(), static_cast<std::size_t>(kStores * kRounds));
  EXPECT_EQ(*epochs.rbegin(), static_cast<std::uint64_t>(kStores * kRounds + 1));
}

TEST_F(StoreTest, ADatabaseFromANewerVersionIsRefused) {
  ControlStore::open(root());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((root() / "control.sqlite3").c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  try {
    ControlStore::open(root());
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(e.render().find("schema 99 is newer"), std::string::npos) << e.render();
  }
}

TEST_F(StoreTest, AFileThatIsNotADatabaseIsAnErrorNotACrash) {
  std::filesystem::create_directories(root());
  write_file_atomic(root() / "control.sqlite3", std::string(8192, 'z'));
  try {
    ControlStore::open(root());
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(e.render().find("open run-control store"), std::string::npos) << e.render();
  }
}

}  // namespace
}  // namespace drovar::annalet
