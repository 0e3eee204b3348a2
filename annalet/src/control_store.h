// The run-control store: Run leases, Attempt records and Run commits, kept in
// a database, one transaction per request.
//
// The rules (control_rules.h) are applied here, once, for every kind of
// database: a request opens a transaction, reads the records it concerns,
// applies one rule and writes back what changed; an answer that refuses the
// request rolls it back. What makes that safe when several stores share the
// records (one process's transaction never sees half of another's, and two
// never both grant a lease) is each database's own: SQLite's write lock,
// PostgreSQL's row locks and serializable transactions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/control_protocol.h"

namespace drovar::annalet {

// The records as one transaction sees them. Reads of a Run in a write
// transaction hold it against other writers until the transaction ends.
class RecordTransaction {
 public:
  virtual ~RecordTransaction() = default;
  // The store's time in milliseconds since the epoch. Asked once the records
  // a request concerns are read (and so held), so that a wait for another
  // writer's lock does not age it.
  virtual std::uint64_t now_ms() = 0;
  virtual std::optional<RunControlRecord> load_run(const std::string& run_id) = 0;
  virtual void store_run(const RunControlRecord& run) = 0;
  virtual std::optional<AttemptRecord> load_attempt(const std::string& run_id) = 0;
  virtual void store_attempt(const AttemptRecord& attempt) = 0;
  virtual void drop_attempt(const std::string& run_id) = 0;
  // Keeps a commit that a takeover set aside.
  virtual void keep_superseded(const std::string& run_id, const CommittedRun& commit,
                               std::uint64_t now_ms) = 0;
  // Runs whose id sorts after `after` (all when empty), in run id order, at
  // most `limit` of them (all when empty).
  virtual std::vector<RunControlRecord> runs_after(const std::string& after,
                                                   std::optional<std::uint64_t> limit) = 0;
  // Appends the records of `append` to its session; returns how many records
  // the session holds now.
  virtual std::uint64_t append_trajectory(const TrajectoryAppendRequest& append) = 0;
};

enum class Access {
  kRead,
  kWrite,
  // A write on disk before its answer (Run commits, trajectories): the facts
  // that outlive the Runs.
  kDurableWrite,
};

class ControlStore {
 public:
  virtual ~ControlStore() = default;

  // Answers one request in one transaction. `local_now_ms` is this host's
  // wall clock; a store whose database is shared judges time by the
  // database's clock instead, so that hosts whose clocks disagree still agree
  // on when a lease expires. A refused request is an ErrorResponse and
  // changes nothing. Throws Error when the database fails (busy past its
  // timeout, disk full, gone); the transaction is then rolled back, and a
  // request may be sent again.
  ControlResponse handle(const ControlRequest& request, std::uint64_t local_now_ms);

  // Where the records are, for messages: a file path, or a database URI
  // without its password.
  virtual std::string location() const = 0;

 protected:
  using Body = std::function<ControlResponse(RecordTransaction& records)>;
  // Runs `body` in one transaction and commits it, or
  // rolls it back when the body throws or answers with an ErrorResponse. A
  // backend may run the body more than once (a transaction that lost a race
  // is retried); the body changes nothing but the records.
  virtual ControlResponse transact(Access access, std::uint64_t local_now_ms, const Body& body) = 0;
};

// Opens the store a --storage value names (a directory, a file:// URI or a
// postgresql:// URI; see control/storage_location.h): the records of a
// directory ROOT under ROOT/run-control/. Throws Error ("open run-control
// store …: …").
std::unique_ptr<ControlStore> open_control_store(std::string_view storage);

}  // namespace drovar::annalet
