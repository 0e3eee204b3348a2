#include "annalet/src/control_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "annalet/src/postgres_control_store.h"
#include "annalet/src/postgres_test_server.h"
#include "annalet/src/sqlite_control_store.h"
#include "base/error.h"
#include "base/fs.h"

namespace drovar::annalet {
namespace {

using testing::PostgresTestServer;

std::uint64_t wall_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

template <typename T>
T as(ControlResponse r) {
  EXPECT_TRUE(std::holds_alternative<T>(r)) << to_compact(to_json(r));
  return std::get<T>(std::move(r));
}

// The records in a directory of their own.
struct SqliteBackend {
  static constexpr bool kDatabaseClock = false;
  TempDir dir = TempDir::create("annalet-store-test-");

  std::filesystem::path db_path() const { return dir.path() / "run-control" / "control.sqlite3"; }
  std::unique_ptr<ControlStore> open() const { return open_control_store(dir.path().string()); }
  std::string query(const std::string& sql) const {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    std::string value;
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0)) {
      value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return value;
  }
  std::string superseded_runs() const {
    return query("SELECT group_concat(run_id) FROM superseded_commits");
  }
  void set_schema_version(int version) const {
    query("PRAGMA user_version=" + std::to_string(version));
  }
};

// The records in a schema of their own on the test server.
struct PostgresBackend {
  static constexpr bool kDatabaseClock = true;
  std::string schema = PostgresTestServer::get().fresh_schema();

  std::unique_ptr<ControlStore> open() const {
    return open_control_store(PostgresTestServer::get().uri_for(schema));
  }
  std::string query(const std::string& sql) const {
    return PostgresTestServer::get().exec("SET search_path = " + schema + "; " + sql);
  }
  std::string superseded_runs() const {
    return query("SELECT string_agg(run_id, ',') FROM run_control_superseded");
  }
  void set_schema_version(int version) const {
    query("UPDATE run_control_schema SET version = " + std::to_string(version));
  }
};

template <typename Backend>
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if constexpr (std::is_same_v<Backend, PostgresBackend>) {
      auto& server = PostgresTestServer::get();
      if (server.skipped()) GTEST_SKIP() << "DROVAR_TEST_SKIP_POSTGRES=1";
      ASSERT_EQ(server.failure(), "");
    }
    backend_.emplace();
  }
  const Backend& backend() const { return *backend_; }
  std::unique_ptr<ControlStore> open() const { return backend_->open(); }

 private:
  std::optional<Backend> backend_;
};

struct BackendNames {
  template <typename T>
  static std::string GetName(int) {
    return std::is_same_v<T, SqliteBackend> ? "Sqlite" : "Postgres";
  }
};
using Backends = ::testing::Types<SqliteBackend, PostgresBackend>;
TYPED_TEST_SUITE(StoreTest, Backends, BackendNames);

TYPED_TEST(StoreTest, RecordsSurviveAReopen) {
  std::uint64_t before = wall_now();
  {
    auto store = this->open();
    auto acquired = as<LeaseAcquireResponse>(
        store->handle(AcquireLeaseRequest{"r1", "t1", "me", 30000}, wall_now()));
    ASSERT_TRUE(std::holds_alternative<LeaseAcquired>(acquired.outcome));
    EXPECT_TRUE(
        as<BooleanResponse>(store->handle(BindAttemptRequest{"r1", 1, "a1"}, wall_now())).value);
    RunCommit commit{"r1", "t1", "a1", 1, RunState::kCompleted, std::nullopt, "sha256:x"};
    auto committed = as<CommitRunResponse>(store->handle(CommitRunRequest{commit}, wall_now()));
    ASSERT_TRUE(std::holds_alternative<CommitCommitted>(committed.outcome));
    EXPECT_TRUE(as<BooleanResponse>(store->handle(
                                        PublishAttemptTerminalRequest{"r1", "a1", 1, {{"k", 1}}},
                                        wall_now()))
                    .value);
  }
  std::uint64_t after = wall_now();
  auto store = this->open();
  auto runs = as<RunsResponse>(store->handle(ListRunsRequest{}, after)).runs;
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].run_id, "r1");
  ASSERT_TRUE(runs[0].commit);
  EXPECT_EQ(runs[0].commit->commit.result_digest, "sha256:x");
  // The store's clock: this host's, or the database server's on this host.
  EXPECT_GE(runs[0].commit->committed_at_unix_ms + 1, before);
  EXPECT_LE(runs[0].commit->committed_at_unix_ms, after + 1);
  EXPECT_EQ(runs[0].revision, 3u);  // acquired, bound, committed
  auto attempt = as<AttemptResponse>(store->handle(GetAttemptRequest{"r1"}, after)).attempt;
  ASSERT_TRUE(attempt);
  EXPECT_EQ(attempt->state, AttemptState::kTerminal);
  EXPECT_EQ(attempt->terminal_result, (OrderedJson{{"k", 1}}));
  EXPECT_FALSE(as<RunResponse>(store->handle(GetRunRequest{"nope"}, after)).run);
  EXPECT_FALSE(as<AttemptResponse>(store->handle(GetAttemptRequest{"nope"}, after)).attempt);
}

TYPED_TEST(StoreTest, ACommitDropsItsRunsAttempt) {
  auto store = this->open();
  for (const char* run : {"r1", "r2"}) {
    store->handle(AcquireLeaseRequest{run, "t", "me", 30000}, wall_now());
    EXPECT_TRUE(as<BooleanResponse>(store->handle(
                                        PublishAttemptTerminalRequest{run, "a1", 1, {{"k", 1}}},
                                        wall_now()))
                    .value);
  }
  RunCommit commit{"r1", "t", "a1", 1, RunState::kCompleted, std::nullopt, "sha256:x"};
  as<CommitRunResponse>(store->handle(CommitRunRequest{commit}, wall_now()));
  EXPECT_FALSE(as<AttemptResponse>(store->handle(GetAttemptRequest{"r1"}, wall_now())).attempt);
  // An uncommitted Run keeps its Attempt: a later driver commits from it.
  EXPECT_TRUE(as<AttemptResponse>(store->handle(GetAttemptRequest{"r2"}, wall_now())).attempt);
  // The same commit again is answered as before.
  EXPECT_TRUE(std::holds_alternative<CommitAlreadyCommitted>(
      as<CommitRunResponse>(store->handle(CommitRunRequest{commit}, wall_now())).outcome));
}

TYPED_TEST(StoreTest, RunsAreListedAPageAtATimeInRunIdOrder) {
  auto store = this->open();
  // Byte order, whatever the database's collation: upper case before lower.
  for (const char* run : {"b", "a-2", "c", "a-1", "B"}) {
    store->handle(AcquireLeaseRequest{run, "t", "me", 30000}, wall_now());
  }
  auto ids = [&](ListRunsRequest request) {
    std::vector<std::string> out;
    for (auto& run : as<RunsResponse>(store->handle(request, wall_now())).runs) {
      out.push_back(run.run_id);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids({std::nullopt, 2}), (V{"B", "a-1"}));
  EXPECT_EQ(ids({"a-1", 2}), (V{"a-2", "b"}));
  EXPECT_EQ(ids({"a-", 1}), V{"a-1"});
  EXPECT_EQ(ids({"c", 2}), V{});
  EXPECT_EQ(ids({}), (V{"B", "a-1", "a-2", "b", "c"}));  // no limit: every Run
}

TYPED_TEST(StoreTest, ARefusedRequestChangesNothing) {
  auto store = this->open();
  store->handle(AcquireLeaseRequest{"r1", "t1", "me", 30000}, wall_now());
  auto before = as<RunResponse>(store->handle(GetRunRequest{"r1"}, wall_now())).run;
  RunCommit running{"r1", "t1", "a1", 1, RunState::kRunning, std::nullopt, "sha256:x"};
  as<ErrorResponse>(store->handle(CommitRunRequest{running}, wall_now()));
  EXPECT_EQ(as<RunResponse>(store->handle(GetRunRequest{"r1"}, wall_now())).run, before);
}

TYPED_TEST(StoreTest, TakeoverSupersedesAFailedCommitButNeverACompletedOne) {
  auto store = this->open();
  auto commit_as = [&](const std::string& run_id, std::uint64_t epoch, RunState state) {
    RunCommit c{run_id, "t", "a" + std::to_string(epoch), epoch, state, std::nullopt, "sha256:1"};
    return as<CommitRunResponse>(store->handle(CommitRunRequest{c}, wall_now())).outcome;
  };
  store->handle(AcquireLeaseRequest{"failed", "t", "me", 30000}, wall_now());
  commit_as("failed", 1, RunState::kFailed);
  store->handle(AcquireLeaseRequest{"done", "t", "me", 30000}, wall_now());
  commit_as("done", 1, RunState::kCompleted);

  auto rerun = as<LeaseAcquireResponse>(
      store->handle(TakeoverLeaseRequest{"failed", "t", "again", 30000}, wall_now())).outcome;
  ASSERT_TRUE(std::holds_alternative<LeaseAcquired>(rerun));
  EXPECT_EQ(std::get<LeaseAcquired>(rerun).lease.epoch, 2u);
  // The old epoch's result is stale now; the new one commits.
  EXPECT_TRUE(std::holds_alternative<CommitStaleLease>(commit_as("failed", 1, RunState::kFailed)));
  EXPECT_TRUE(
      std::holds_alternative<CommitCommitted>(commit_as("failed", 2, RunState::kCompleted)));

  auto kept = as<LeaseAcquireResponse>(
      store->handle(TakeoverLeaseRequest{"done", "t", "again", 30000}, wall_now())).outcome;
  EXPECT_TRUE(std::holds_alternative<LeaseAlreadyCommitted>(kept));

  // The superseded commit is kept aside, not lost.
  EXPECT_EQ(this->backend().superseded_runs(), "failed");
}

// A lease's expiry is judged by the store's clock: for a database shared by
// many hosts, the database's, whatever the host that asks believes.
TYPED_TEST(StoreTest, ExpiryIsJudgedByTheStoresClock) {
  auto store = this->open();
  store->handle(AcquireLeaseRequest{"r", "t", "first", 60000}, wall_now());
  std::uint64_t skewed = wall_now() + 3600 * 1000;  // an hour ahead
  auto second = as<LeaseAcquireResponse>(
      store->handle(AcquireLeaseRequest{"r", "t", "second", 60000}, skewed)).outcome;
  if (TypeParam::kDatabaseClock) {
    EXPECT_TRUE(std::holds_alternative<LeaseHeld>(second));
  } else {
    EXPECT_TRUE(std::holds_alternative<LeaseAcquired>(second));
  }

  // A lease that did lapse by the store's clock is granted anew.
  store->handle(AcquireLeaseRequest{"short", "t", "first", 1}, wall_now());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  LeaseAcquireOutcome later;
  do {
    later = as<LeaseAcquireResponse>(
                store->handle(AcquireLeaseRequest{"short", "t", "second", 60000}, wall_now()))
                .outcome;
  } while (!std::holds_alternative<LeaseAcquired>(later) &&
           std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(std::holds_alternative<LeaseAcquired>(later));
  EXPECT_EQ(std::get<LeaseAcquired>(later).lease.epoch, 2u);
}

// Stores that open a fresh root at once create its schema once, then grant
// each lease once with distinct, rising epochs.
TYPED_TEST(StoreTest, RacingStoresGrantOneLeaseAndDistinctEpochs) {
  constexpr int kStores = 8;
  constexpr int kRounds = 5;
  std::vector<std::vector<LeaseAcquireOutcome>> acquires(kStores), takeovers(kStores);
  std::vector<std::string> failures(kStores);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStores; ++i) {
    threads.emplace_back([&, i] {
      try {
        // Each thread its own connection, as separate processes would have.
        auto store = this->open();
        std::string owner = "owner-" + std::to_string(i);
        acquires[i].push_back(as<LeaseAcquireResponse>(
                                  store->handle(AcquireLeaseRequest{"r", "t", owner, 60000},
                                                wall_now()))
                                  .outcome);
        for (int round = 0; round < kRounds; ++round) {
          takeovers[i].push_back(as<LeaseAcquireResponse>(
                                     store->handle(TakeoverLeaseRequest{"r", "t", owner, 60000},
                                                   wall_now()))
                                     .outcome);
        }
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failures) ASSERT_EQ(f, "");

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

TYPED_TEST(StoreTest, ADatabaseFromANewerVersionIsRefused) {
  this->open();
  this->backend().set_schema_version(99);
  try {
    this->open();
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(e.render().find("schema 99 is newer"), std::string::npos) << e.render();
  }
}

TYPED_TEST(StoreTest, TrajectoryRecordsAreAppendedToTheirSession) {
  auto store = this->open();
  auto append = [&](std::string session, OrderedJson records) {
    TrajectoryAppendRequest r{"file:///x", "agent", session, std::nullopt, records, "lance"};
    return std::get<TrajectoryAppendedResponse>(
               store->handle(AppendTrajectoryRequest{r}, wall_now()))
        .appended;
  };
  auto first = append("s", OrderedJson::array({{{"a", 1}}, {{"b", 2}}}));
  EXPECT_EQ(first.accepted_records, 2u);
  EXPECT_EQ(first.status, "appended");
  EXPECT_EQ(first.note, "the session holds 2 records");
  append("other", OrderedJson::array({{{"c", 3}}}));
  auto second = append("s", OrderedJson::array({{{"d", 4}}}));
  EXPECT_EQ(second.accepted_records, 1u);
  EXPECT_EQ(second.note, "the session holds 3 records");
  EXPECT_NE(second.dataset.find(store->location()), std::string::npos) << second.dataset;
}

TEST(SqliteStore, AFileThatIsNotADatabaseIsAnErrorNotACrash) {
  TempDir dir = TempDir::create("annalet-store-test-");
  std::filesystem::create_directories(dir.path() / "run-control");
  write_file_atomic(dir.path() / "run-control" / "control.sqlite3", std::string(8192, 'z'));
  try {
    SqliteControlStore::open(dir.path() / "run-control");
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(e.render().find("open run-control store"), std::string::npos) << e.render();
  }
}

}  // namespace
}  // namespace drovar::annalet
