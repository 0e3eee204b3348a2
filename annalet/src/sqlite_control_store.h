// The run-control store's records in SQLite, under ROOT/run-control/.
//
// One database file (WAL journal), one transaction per request: a request's
// answer is computed from the records read inside its transaction and
// returned once the commit is in the log. Run commits and trajectories are
// fsynced before their answer; writes that matter only while Runs live
// (leases, bindings, Attempts) are not, and become durable with the next
// fsynced one. Several processes may open the same root; SQLite's locks
// order their writes (each write transaction starts IMMEDIATE, waiting up to
// the busy timeout), so two stores never both grant one lease.
#pragma once

#include <filesystem>
#include <memory>

#include "annalet/src/control_store.h"

namespace drovar::annalet {

class SqliteControlStore final : public ControlStore {
 public:
  // Creates `dir` and the database when missing, and checks the schema.
  // Throws Error ("open run-control store {path}: …").
  static std::unique_ptr<SqliteControlStore> open(const std::filesystem::path& dir);
  ~SqliteControlStore() override;

  // The database file.
  const std::filesystem::path& path() const;
  std::string location() const override { return path().string(); }

  struct Impl;

 protected:
  // Time is this host's clock: the root is on this machine.
  ControlResponse transact(Access access, std::uint64_t local_now_ms, const Body& body) override;

 private:
  explicit SqliteControlStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The pragmas every connection to a run-control database uses. Its standing
// mode puts a write in the log before its answer without waiting for the
// log's fsync...
inline constexpr const char* kControlStorePragmas =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;";
inline constexpr const char* kStandingSyncPragma = "PRAGMA synchronous=NORMAL";
// ...and a Run commit or a trajectory switches to this for its transaction,
// so that it is on disk before its answer (the benchmark's plain SQLite loop
// commits under it too, so the two compare like with like).
inline constexpr const char* kSyncedWritePragma = "PRAGMA synchronous=FULL";
// How long a request waits for another process's write lock.
inline constexpr int kControlStoreBusyTimeoutMs = 30000;

}  // namespace drovar::annalet
