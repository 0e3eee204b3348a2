#include "annalet/src/postgres_control_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "annalet/src/stored_run.h"
#include "base/error.h"
#include "control/storage_location.h"

namespace drovar::annalet {
namespace {

// Taken for the schema's creation, so that stores starting at once create it
// once. Any fixed number: the lock is this program's alone.
constexpr std::int64_t kSchemaLockKey = 0x72756e2d63746c;
// A transaction that loses a race to serialize is run again, a bounded
// number of times with a short growing pause between.
constexpr int kMaxSerializationRetries = 64;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS run_control_runs (
  run_id text COLLATE "C" PRIMARY KEY, record text NOT NULL);
CREATE TABLE IF NOT EXISTS run_control_attempts (
  run_id text COLLATE "C" PRIMARY KEY, record text NOT NULL);
CREATE TABLE IF NOT EXISTS run_control_superseded (
  id bigserial PRIMARY KEY, run_id text NOT NULL, record text NOT NULL,
  superseded_at_unix_ms bigint NOT NULL);
CREATE TABLE IF NOT EXISTS run_control_trajectories (
  id bigserial PRIMARY KEY, storage text NOT NULL, agent_id text NOT NULL,
  session_id text NOT NULL, root_session_id text, record text NOT NULL);
CREATE INDEX IF NOT EXISTS run_control_trajectories_session
  ON run_control_trajectories (storage, agent_id, session_id);
)sql";

// Every session bounds its waits (a row lock held by a store that was paused
// mid-transaction, a statement on a server that stopped answering) and
// commits only once the server's WAL is flushed, whatever the database's
// default.
constexpr const char* kSessionSettings =
    "SET lock_timeout = '30s'; SET statement_timeout = '60s'; "
    "SET idle_in_transaction_session_timeout = '60s'; SET synchronous_commit = on";

// The server asked for the transaction to be run again.
struct SerializationFailure {};
// The connection broke, or the server is shutting down: the transaction did
// not commit, unless the break came during the COMMIT itself.
struct ConnectionLost {
  std::string message;
};

class Result {
 public:
  explicit Result(PGresult* r) : r_(r) {}
  Result(Result&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result() { PQclear(r_); }
  PGresult* get() const { return r_; }
  int rows() const { return PQntuples(r_); }
  std::string text(int row, int column) const {
    return std::string(PQgetvalue(r_, row, column), PQgetlength(r_, row, column));
  }
  bool is_null(int row, int column) const { return PQgetisnull(r_, row, column) != 0; }

 private:
  PGresult* r_;
};

// libpq's messages end in a line feed and may run over several lines.
std::string one_line(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\t') c = ' ';
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out.push_back(c);
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

void replace_all(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

struct PostgresControlStore::Impl final : RecordTransaction {
  std::string uri;
  std::string shown;  // the URI without its password
  std::vector<std::string> secrets;  // never shown, should a message quote one
  PGconn* conn = nullptr;
  bool writing = false;  // the open transaction may write

  ~Impl() override {
    if (conn) PQfinish(conn);
  }

  std::string scrub(std::string text) const {
    for (const auto& secret : secrets) replace_all(text, secret, "***");
    return one_line(std::move(text));
  }

  void note_secrets() {
    char* error = nullptr;
    if (PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error)) {
      for (PQconninfoOption* o = options; o->keyword; ++o) {
        if (std::string_view(o->keyword) == "password" && o->val && *o->val) secrets.push_back(o->val);
      }
      PQconninfoFree(options);
    }
    PQfreemem(error);  // the caller's connect reports a malformed URI
    if (const char* env = std::getenv("PGPASSWORD"); env && *env) secrets.push_back(env);
  }

  void disconnect() {
    if (conn) PQfinish(conn);
    conn = nullptr;
  }

  // Throws ConnectionLost when the server cannot be reached.
  void connect() {
    disconnect();
    // Defaults that bound how long a dead server is waited for; the URI's own
    // settings come after them and win.
    std::vector<const char*> keys, values;
    auto set = [&](const char* key, const char* value) {
      keys.push_back(key);
      values.push_back(value);
    };
    if (std::getenv("PGCONNECT_TIMEOUT") == nullptr) set("connect_timeout", "10");
    set("keepalives_idle", "10");
    set("keepalives_interval", "5");
    set("keepalives_count", "3");
    set("tcp_user_timeout", "30000");
    if (std::getenv("PGAPPNAME") == nullptr) set("application_name", "annalet");
    set("dbname", uri.c_str());
    keys.push_back(nullptr);
    values.push_back(nullptr);
    conn = PQconnectdbParams(keys.data(), values.data(), /*expand_dbname=*/1);
    if (conn == nullptr) throw ConnectionLost{"out of memory"};
    if (PQstatus(conn) != CONNECTION_OK) {
      std::string message = scrub(PQerrorMessage(conn));
      disconnect();
      throw ConnectionLost{message};
    }
    // The server's notices ("relation … already exists, skipping") are for
    // people at a console; libpq would print them on standard error.
    PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
    Result settings(PQexec(conn, kSessionSettings));
    check(settings, kSessionSettings);
  }

  // Throws SerializationFailure, ConnectionLost or Error for a failed statement.
  void check(const Result& r, const char* what) {
    ExecStatusType status = PQresultStatus(r.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
    const char* state = r.get() ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
    std::string sqlstate = state ? state : "";
    std::string message = scrub(r.get() ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn));
    if (message.empty()) message = scrub(PQerrorMessage(conn));
    if (sqlstate == "40001" || sqlstate == "40P01") throw SerializationFailure{};
    // No state at all is libpq's own failure: the connection is gone.
    // Class 08 is a connection exception, 57P01 to 57P03 a server shutting
    // down or starting up.
    if (PQstatus(conn) != CONNECTION_OK || sqlstate.empty() || sqlstate.starts_with("08") ||
        sqlstate.starts_with("57P")) {
      throw ConnectionLost{message};
    }
    throw Error(message).with_context(what);
  }

  Result exec(const char* sql, std::initializer_list<std::string> params = {}) {
    std::vector<const char*> values;
    std::vector<int> lengths;
    for (const auto& p : params) {
      values.push_back(p.c_str());
      lengths.push_back(static_cast<int>(p.size()));
    }
    Result r(params.size() == 0 ? PQexec(conn, sql)
                                : PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr,
                                               values.data(), lengths.data(), nullptr, 0));
    check(r, sql);
    return r;
  }

  // Under the advisory lock: a store that finds no tables creates them, one
  // that finds them checks their version. A user with no right to create
  // tables can use tables made for it.
  void create_schema() {
    exec("BEGIN");
    try {
      exec(("SELECT pg_advisory_xact_lock(" + std::to_string(kSchemaLockKey) + ")").c_str());
      Result exists = exec("SELECT to_regclass('run_control_schema') IS NOT NULL");
      if (exists.text(0, 0) == "t") {
        Result found = exec("SELECT coalesce(max(version), 0) FROM run_control_schema");
        int version = std::stoi(found.text(0, 0));
        if (version > kPostgresSchemaVersion) {
          throw Error("database schema " + std::to_string(version) +
                      " is newer than this annalet (" + std::to_string(kPostgresSchemaVersion) +
                      ")");
        }
      } else {
        exec("CREATE TABLE run_control_schema (version integer NOT NULL)");
        exec(kSchema);
        exec(("INSERT INTO run_control_schema (version) VALUES (" +
              std::to_string(kPostgresSchemaVersion) + ")")
                 .c_str());
      }
      exec("COMMIT");
    } catch (...) {
      rollback_quietly();
      throw;
    }
  }

  void begin(Access access) {
    writing = access != Access::kRead;
    exec(writing ? "BEGIN ISOLATION LEVEL SERIALIZABLE"
                 : "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  }

  // The server's clock as it is now, not as the transaction began: a
  // transaction that waited for a Run's row lock must not grant a lease that
  // is already partly spent.
  std::uint64_t now_ms() override {
    Result now = exec("SELECT floor(extract(epoch FROM clock_timestamp()) * 1000)::bigint");
    return std::stoull(now.text(0, 0));
  }

  void rollback_quietly() {
    if (conn && PQstatus(conn) == CONNECTION_OK) Result(PQexec(conn, "ROLLBACK"));
  }

  std::optional<RunControlRecord> load_run(const std::string& run_id) override {
    Result r = exec(writing ? "SELECT record FROM run_control_runs WHERE run_id = $1 FOR UPDATE"
                            : "SELECT record FROM run_control_runs WHERE run_id = $1",
                    {run_id});
    if (r.rows() == 0) return std::nullopt;
    return with_context("read the record of Run " + run_id,
                        [&] { return run_from_stored(run_id, r.text(0, 0)); });
  }

  void store_run(const RunControlRecord& run) override {
    exec(
        "INSERT INTO run_control_runs (run_id, record) VALUES ($1, $2) "
        "ON CONFLICT (run_id) DO UPDATE SET record = excluded.record",
        {run.run_id, stored_run_text(run)});
  }

  std::optional<AttemptRecord> load_attempt(const std::string& run_id) override {
    Result r =
        exec(writing ? "SELECT record FROM run_control_attempts WHERE run_id = $1 FOR UPDATE"
                     : "SELECT record FROM run_control_attempts WHERE run_id = $1",
             {run_id});
    if (r.rows() == 0) return std::nullopt;
    return with_context("read the Attempt of Run " + run_id,
                        [&] { return attempt_from_json(parse_ordered_json(r.text(0, 0))); });
  }

  void store_attempt(const AttemptRecord& attempt) override {
    exec(
        "INSERT INTO run_control_attempts (run_id, record) VALUES ($1, $2) "
        "ON CONFLICT (run_id) DO UPDATE SET record = excluded.record",
        {attempt.run_id, to_compact(to_json(attempt))});
  }

  void drop_attempt(const std::string& run_id) override {
    exec("DELETE FROM run_control_attempts WHERE run_id = $1", {run_id});
  }

  void keep_superseded(const std::string& run_id, const CommittedRun& commit,
                       std::uint64_t now) override {
    exec(
        "INSERT INTO run_control_superseded (run_id, record, superseded_at_unix_ms) "
        "VALUES ($1, $2, $3)",
        {run_id, to_compact(to_json(commit)), std::to_string(now)});
  }

  std::vector<RunControlRecord> runs_after(const std::string& after,
                                           std::optional<std::uint64_t> limit) override {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    Result r = limit ? exec(
                           "SELECT run_id, record FROM run_control_runs WHERE run_id > $1 "
                           "ORDER BY run_id LIMIT $2",
                           {after, std::to_string(std::min(*limit, kMax))})
                     : exec("SELECT run_id, record FROM run_control_runs ORDER BY run_id");
    std::vector<RunControlRecord> runs;
    for (int i = 0; i < r.rows(); ++i) runs.push_back(run_from_stored(r.text(i, 0), r.text(i, 1)));
    return runs;
  }

  std::uint64_t append_trajectory(const TrajectoryAppendRequest& a) override {
    for (const auto& record : a.records) {
      const char* sql =
          "INSERT INTO run_control_trajectories "
          "(storage, agent_id, session_id, root_session_id, record) VALUES ($1, $2, $3, $4, $5)";
      std::string text = to_compact(record);
      const char* values[] = {a.storage.c_str(), a.agent_id.c_str(), a.session_id.c_str(),
                              a.root_session_id ? a.root_session_id->c_str() : nullptr,
                              text.c_str()};
      Result r(PQexecParams(conn, sql, 5, nullptr, values, nullptr, nullptr, 0));
      check(r, sql);
    }
    Result count = exec(
        "SELECT count(*) FROM run_control_trajectories "
        "WHERE storage = $1 AND agent_id = $2 AND session_id = $3",
        {a.storage, a.agent_id, a.session_id});
    return std::stoull(count.text(0, 0));
  }

  Error unavailable(const std::string& why) const {
    return Error(why).with_context("run-control database " + shown +
                                   " is unavailable; the request may be sent again");
  }
};

std::unique_ptr<PostgresControlStore> PostgresControlStore::open(const std::string& uri) {
  auto impl = std::make_unique<Impl>();
  impl->uri = uri;
  impl->shown = without_password(uri);
  with_context("open run-control store " + impl->shown, [&] {
    impl->note_secrets();
    try {
      impl->connect();
      impl->create_schema();
    } catch (const ConnectionLost& lost) {
      throw Error(lost.message);
    } catch (const SerializationFailure&) {
      throw Error("the schema's creation failed to serialize");
    }
  });
  return std::unique_ptr<PostgresControlStore>(new PostgresControlStore(std::move(impl)));
}

PostgresControlStore::PostgresControlStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PostgresControlStore::~PostgresControlStore() = default;

std::string PostgresControlStore::location() const { return impl_->shown; }

ControlResponse PostgresControlStore::transact(Access access, std::uint64_t /*local_now_ms*/,
                                               const Body& body) {
  Impl& s = *impl_;
  bool fresh_connection = false;
  std::minstd_rand jitter(std::random_device{}());
  for (int attempt = 0;; ++attempt) {
    bool committing = false;
    try {
      if (s.conn == nullptr || PQstatus(s.conn) != CONNECTION_OK) {
        fresh_connection = true;
        s.connect();
      }
      s.begin(access);
      ControlResponse response = body(s);
      // An error answer changes nothing, whatever the body staged.
      if (std::holds_alternative<ErrorResponse>(response)) {
        s.exec("ROLLBACK");
        return response;
      }
      committing = true;
      s.exec("COMMIT");
      return response;
    } catch (const SerializationFailure&) {
      s.rollback_quietly();
      if (attempt + 1 >= kMaxSerializationRetries) {
        throw Error("the transaction failed to serialize " +
                    std::to_string(kMaxSerializationRetries) + " times; the request may be sent again");
      }
      int pause_ms = std::min(attempt + 1, 20);
      std::this_thread::sleep_for(
          std::chrono::microseconds(pause_ms * 500 + static_cast<int>(jitter() % 500)));
    } catch (const ConnectionLost& lost) {
      s.disconnect();
      if (committing) {
        throw s.unavailable(lost.message).with_context(
            "the connection broke during a commit, whose outcome is unknown");
      }
      // A transaction that broke before its commit changed nothing: it runs
      // again once, on a new connection (an idle one may have been closed by
      // a server restart since the last request).
      if (fresh_connection) throw s.unavailable(lost.message);
    } catch (...) {
      s.rollback_quietly();
      throw;
    }
  }
}

}  // namespace drovar::annalet
