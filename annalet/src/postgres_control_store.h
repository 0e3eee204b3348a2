// The run-control store's records in a PostgreSQL database, shared by the
// stores of many drivers on many hosts.
//
// Every request is one SERIALIZABLE transaction: a Run's row is read FOR
// UPDATE, so writers of one Run queue on its row lock, and two transactions
// that both find no row and both insert one cannot both commit (one fails to
// serialize and is run again from the start, when it sees the other's row).
// So the database, not any store's memory, grants each lease once. Time is
// the database's (now(), the transaction's start): hosts whose clocks
// disagree still agree on when a lease expires. Every commit waits for the
// server's WAL flush: a lease a store has granted must survive a server
// crash, or another store could be granted the same epoch after it.
//
// The tables (named run_control_*) are created on first use under an advisory
// lock, so stores that start at once do not race, and carry a schema version.
//
// The connection comes from the URI and libpq's own sources (PGPASSWORD,
// ~/.pgpass, PGSERVICE, PG* defaults). A connection that breaks is opened
// again on the next request; a request that meets a broken connection before
// it commits is run again on a new one, and one whose commit's fate is
// unknown is answered with an error that says to retry. Messages name the URI
// without its password.
#pragma once

#include <memory>
#include <string>

#include "annalet/src/control_store.h"

namespace drovar::annalet {

class PostgresControlStore final : public ControlStore {
 public:
  // Connects and creates or checks the tables. Throws Error ("open
  // run-control store postgresql://u@h/db: …").
  static std::unique_ptr<PostgresControlStore> open(const std::string& uri);
  ~PostgresControlStore() override;

  std::string location() const override;

  struct Impl;

 protected:
  ControlResponse transact(Access access, std::uint64_t local_now_ms, const Body& body) override;

 private:
  explicit PostgresControlStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The schema version this annalet writes; a database with a newer one is refused.
inline constexpr int kPostgresSchemaVersion = 1;

}  // namespace drovar::annalet
