#include "annalet/src/sqlite_control_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "annalet/src/control_rules.h"
#include "annalet/src/stored_run.h"
#include "base/error.h"

namespace drovar::annalet {
namespace fs = std::filesystem;

namespace {

constexpr int kSchemaVersion = 1;
constexpr const char* kDatabaseFile = "control.sqlite3";

// The Run tables are keyed by run id alone: WITHOUT ROWID keeps each row in
// its key's b-tree, instead of a table and a second index holding every run
// id again. Databases made before keep their tables; both read the same.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS runs (run_id TEXT PRIMARY KEY, record TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS attempts (run_id TEXT PRIMARY KEY, record TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS superseded_commits (
  id INTEGER PRIMARY KEY AUTOINCREMENT, run_id TEXT NOT NULL, record TEXT NOT NULL,
  superseded_at_unix_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS trajectory_records (
  id INTEGER PRIMARY KEY AUTOINCREMENT, storage TEXT NOT NULL, agent_id TEXT NOT NULL,
  session_id TEXT NOT NULL, root_session_id TEXT, record TEXT NOT NULL);
)sql";

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK) {
      throw Error(sqlite3_errmsg(db)).with_context("prepare statement");
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  Statement& bind(int index, const std::string& text) {
    check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind(int index, std::nullptr_t) {
    check(sqlite3_bind_null(stmt_, index));
    return *this;
  }
  Statement& bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
  }
  // True while a row is available.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw Error(sqlite3_errmsg(db_));
  }
  std::string text(int column) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p ? std::string(p, sqlite3_column_bytes(stmt_, column)) : std::string();
  }
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  // Runs a statement without rows or bindings (BEGIN, COMMIT, a pragma) to
  // its end, ready to run again.
  void run() {
    if (sqlite3_step(stmt_) == SQLITE_DONE) {
      sqlite3_reset(stmt_);
      return;
    }
    Error failure(sqlite3_errmsg(db_));
    sqlite3_reset(stmt_);
    throw failure;
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) throw Error(sqlite3_errmsg(db_));
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Resets a statement when the scope ends, so it never holds a read open.
struct Use {
  explicit Use(Statement& s) : s(s) {}
  ~Use() { s.reset(); }
  Statement& s;
};

void exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    throw Error(text);
  }
}

}  // namespace

// One transaction's view: the connection's prepared statements.
struct SqliteControlStore::Impl final : RecordTransaction {
  fs::path path;
  sqlite3* db = nullptr;
  std::uint64_t local_now = 0;  // of the request in progress
  std::unique_ptr<Statement> get_run, put_run, list_runs, list_runs_page, get_attempt, put_attempt,
      drop_attempt_row, put_superseded, put_trajectory, count_trajectory;
  // Every request runs these: prepared once, not parsed again each time.
  std::unique_ptr<Statement> begin_read, begin_write, commit, rollback, synced_mode, standing_mode;

  ~Impl() override {
    for (auto* s : {&begin_read, &begin_write, &commit, &rollback, &synced_mode, &standing_mode}) {
      s->reset();
    }
    get_run.reset();
    put_run.reset();
    list_runs.reset();
    list_runs_page.reset();
    get_attempt.reset();
    put_attempt.reset();
    drop_attempt_row.reset();
    put_superseded.reset();
    put_trajectory.reset();
    count_trajectory.reset();
    if (db) sqlite3_close(db);
  }

  std::uint64_t now_ms() override { return local_now; }

  std::optional<RunControlRecord> load_run(const std::string& run_id) override {
    Use use(*get_run);
    get_run->bind(1, run_id);
    if (!get_run->step()) return std::nullopt;
    return with_context("read the record of Run " + run_id,
                        [&] { return run_from_stored(run_id, get_run->text(0)); });
  }

  void store_run(const RunControlRecord& run) override {
    Use use(*put_run);
    put_run->bind(1, run.run_id).bind(2, stored_run_text(run));
    put_run->step();
  }

  std::optional<AttemptRecord> load_attempt(const std::string& run_id) override {
    Use use(*get_attempt);
    get_attempt->bind(1, run_id);
    if (!get_attempt->step()) return std::nullopt;
    return with_context("read the Attempt of Run " + run_id, [&] {
      return attempt_from_json(parse_ordered_json(get_attempt->text(0)));
    });
  }

  void store_attempt(const AttemptRecord& attempt) override {
    Use use(*put_attempt);
    put_attempt->bind(1, attempt.run_id).bind(2, to_compact(to_json(attempt)));
    put_attempt->step();
  }

  void drop_attempt(const std::string& run_id) override {
    Use use(*drop_attempt_row);
    drop_attempt_row->bind(1, run_id);
    drop_attempt_row->step();
  }

  void keep_superseded(const std::string& run_id, const CommittedRun& commit,
                       std::uint64_t now) override {
    Use use(*put_superseded);
    put_superseded->bind(1, run_id)
        .bind(2, to_compact(to_json(commit)))
        .bind(3, static_cast<std::int64_t>(now));
    put_superseded->step();
  }

  std::vector<RunControlRecord> runs_after(const std::string& after,
                                           std::optional<std::uint64_t> limit) override {
    std::vector<RunControlRecord> runs;
    if (!limit) {
      Use use(*list_runs);
      while (list_runs->step()) {
        runs.push_back(run_from_stored(list_runs->text(0), list_runs->text(1)));
      }
      return runs;
    }
    Use use(*list_runs_page);
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    list_runs_page->bind(1, after).bind(2, static_cast<std::int64_t>(std::min(*limit, kMax)));
    while (list_runs_page->step()) {
      runs.push_back(run_from_stored(list_runs_page->text(0), list_runs_page->text(1)));
    }
    return runs;
  }

  std::uint64_t append_trajectory(const TrajectoryAppendRequest& r) override {
    for (const auto& record : r.records) {
      Use use(*put_trajectory);
      put_trajectory->bind(1, r.storage).bind(2, r.agent_id).bind(3, r.session_id);
      if (r.root_session_id) {
        put_trajectory->bind(4, *r.root_session_id);
      } else {
        put_trajectory->bind(4, nullptr);
      }
      put_trajectory->bind(5, to_compact(record));
      put_trajectory->step();
    }
    Use use(*count_trajectory);
    count_trajectory->bind(1, r.storage).bind(2, r.agent_id).bind(3, r.session_id);
    count_trajectory->step();
    return std::stoull(count_trajectory->text(0));
  }

  // Runs `body` inside one transaction: IMMEDIATE takes the write lock up
  // front, so two writers queue on the busy timeout instead of one failing
  // when it upgrades a read lock.
  ControlResponse in_transaction(bool write, const std::function<ControlResponse()>& body) {
    (write ? begin_write : begin_read)->run();
    try {
      ControlResponse response = body();
      // An error answer changes nothing, whatever the body staged.
      (std::holds_alternative<ErrorResponse>(response) ? rollback : commit)->run();
      return response;
    } catch (...) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  // Runs `write` with the log fsynced before its answer. Every other write
  // is in the log before its answer, so it survives this process's crash,
  // but waits for no fsync: the next synced write makes it durable, and
  // everything before it with it, since the log is replayed in order. That is
  // enough for the writes that matter only while Runs live (leases and their
  // renewals, bindings, Attempt records): the orchestrator that holds the
  // leases runs on this machine (this process is its child) and its Runs end
  // with it, so a power cut that loses such a write has ended the Runs it was
  // about, and by any restart their leases would be lapsed anyway. A lease or
  // binding lost that way is taken again, and a staged result under it is
  // fenced and its task run again. Run commits and trajectories, the facts
  // that outlive Runs, go through here.
  ControlResponse synced(const std::function<ControlResponse()>& write) {
    synced_mode->run();
    // Should the way back fail, writes stay synced: the safe side.
    struct Unsync {
      Statement& standing;
      ~Unsync() {
        try {
          standing.run();
        } catch (...) {
        }
      }
    } unsync{*standing_mode};
    return write();
  }
};

std::unique_ptr<SqliteControlStore> SqliteControlStore::open(const fs::path& dir) {
  auto impl = std::make_unique<Impl>();
  impl->path = dir / kDatabaseFile;
  with_context("open run-control store " + impl->path.string(), [&] {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error(ec.message()).with_context("create " + dir.string());
    int rc =
        sqlite3_open_v2(impl->path.c_str(), &impl->db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      throw Error(impl->db ? sqlite3_errmsg(impl->db) : sqlite3_errstr(rc));
    }
    sqlite3_extended_result_codes(impl->db, 1);
    sqlite3_busy_timeout(impl->db, kControlStoreBusyTimeoutMs);
    exec(impl->db, kControlStorePragmas);
    // The schema is created under the write lock, so two stores opening a new
    // root at once do not race each other.
    exec(impl->db, "BEGIN IMMEDIATE");
    try {
      Statement version(impl->db, "PRAGMA user_version");
      version.step();
      int found = std::stoi(version.text(0));
      if (found > kSchemaVersion) {
        throw Error("database schema " + std::to_string(found) + " is newer than this annalet (" +
                    std::to_string(kSchemaVersion) + ")");
      }
      version.reset();
      exec(impl->db, kSchema);
      exec(impl->db, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
      exec(impl->db, "COMMIT");
    } catch (...) {
      sqlite3_exec(impl->db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    sqlite3* db = impl->db;
    impl->begin_read = std::make_unique<Statement>(db, "BEGIN");
    impl->begin_write = std::make_unique<Statement>(db, "BEGIN IMMEDIATE");
    impl->commit = std::make_unique<Statement>(db, "COMMIT");
    impl->rollback = std::make_unique<Statement>(db, "ROLLBACK");
    impl->synced_mode = std::make_unique<Statement>(db, kSyncedWritePragma);
    impl->standing_mode = std::make_unique<Statement>(db, kStandingSyncPragma);
    impl->get_run = std::make_unique<Statement>(db, "SELECT record FROM runs WHERE run_id = ?1");
    impl->put_run =
        std::make_unique<Statement>(db,
                                    "INSERT INTO runs (run_id, record) VALUES (?1, ?2) "
                                    "ON CONFLICT(run_id) DO UPDATE SET record = excluded.record");
    impl->list_runs = std::make_unique<Statement>(db, "SELECT run_id, record FROM runs ORDER BY run_id");
    impl->list_runs_page = std::make_unique<Statement>(
        db, "SELECT run_id, record FROM runs WHERE run_id > ?1 ORDER BY run_id LIMIT ?2");
    impl->get_attempt =
        std::make_unique<Statement>(db, "SELECT record FROM attempts WHERE run_id = ?1");
    impl->put_attempt =
        std::make_unique<Statement>(db,
                                    "INSERT INTO attempts (run_id, record) VALUES (?1, ?2) "
                                    "ON CONFLICT(run_id) DO UPDATE SET record = excluded.record");
    impl->drop_attempt_row =
        std::make_unique<Statement>(db, "DELETE FROM attempts WHERE run_id = ?1");
    impl->count_trajectory = std::make_unique<Statement>(
        db,
        "SELECT count(*) FROM trajectory_records "
        "WHERE storage = ?1 AND agent_id = ?2 AND session_id = ?3");
    impl->put_superseded = std::make_unique<Statement>(
        db,
        "INSERT INTO superseded_commits (run_id, record, superseded_at_unix_ms) "
        "VALUES (?1, ?2, ?3)");
    impl->put_trajectory = std::make_unique<Statement>(
        db,
        "INSERT INTO trajectory_records (storage, agent_id, session_id, root_session_id, "
        "record) VALUES (?1, ?2, ?3, ?4, ?5)");
  });
  return std::unique_ptr<SqliteControlStore>(new SqliteControlStore(std::move(impl)));
}

SqliteControlStore::SqliteControlStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SqliteControlStore::~SqliteControlStore() = default;

const fs::path& SqliteControlStore::path() const { return impl_->path; }

ControlResponse SqliteControlStore::transact(Access access, std::uint64_t local_now_ms,
                                             const Body& body) {
  Impl& s = *impl_;
  s.local_now = local_now_ms;
  auto run = [&] { return s.in_transaction(access != Access::kRead, [&] { return body(s); }); };
  return access == Access::kDurableWrite ? s.synced(run) : run();
}

}  // namespace drovar::annalet
