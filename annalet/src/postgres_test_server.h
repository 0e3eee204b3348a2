// A PostgreSQL server for the store's tests: the one DROVAR_TEST_POSTGRES_URI
// names, or else one this test process starts with scripts/pg-test-server
// (in a temporary directory, on a loopback port) and stops when it exits.
//
// Without PostgreSQL the tests that need it fail and say why; a developer
// without it opts out with DROVAR_TEST_SKIP_POSTGRES=1, and those tests are
// then skipped.
#pragma once

#include <libpq-fe.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace drovar::annalet::testing {

class PostgresTestServer {
 public:
  // The server, or why there is none.
  static PostgresTestServer& get() {
    static PostgresTestServer server;
    return server;
  }

  bool skipped() const { return skipped_; }
  // Empty when the server runs.
  const std::string& failure() const { return failure_; }
  // Connects as the server's superuser.
  const std::string& uri() const { return uri_; }

  // The server's URI, with `user:password` in place of its own and the tables
  // of whoever connects with it kept in `schema`.
  std::string uri_for(const std::string& schema, const std::string& credentials = "") const {
    std::string uri = uri_;
    if (!credentials.empty()) {
      auto start = uri.find("://") + 3;
      uri.replace(start, uri.find('@') - start, credentials);
    }
    return uri + "?options=-csearch_path%3D" + schema;
  }

  // A schema no other test uses.
  std::string fresh_schema() {
    static std::atomic<int> next{0};
    std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(next++);
    exec("CREATE SCHEMA " + name);
    return name;
  }

  // Runs `sql` as the superuser; returns the first value of its first row.
  std::string exec(const std::string& sql) const {
    PGconn* conn = PQconnectdb(uri_.c_str());
    std::unique_ptr<PGconn, decltype(&PQfinish)> hold(conn, PQfinish);
    if (PQstatus(conn) != CONNECTION_OK) throw Error(PQerrorMessage(conn));
    PGresult* r = PQexec(conn, sql.c_str());
    std::unique_ptr<PGresult, decltype(&PQclear)> hold_r(r, PQclear);
    auto status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw Error(PQresultErrorMessage(r)).with_context(sql);
    }
    return PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
  }

  ~PostgresTestServer() {
    if (!dir_.empty()) run(script() + " stop " + dir_);
  }

 private:
  PostgresTestServer() {
    if (const char* given = std::getenv("DROVAR_TEST_POSTGRES_URI"); given && *given) {
      uri_ = given;
      return;
    }
    if (const char* skip = std::getenv("DROVAR_TEST_SKIP_POSTGRES"); skip && *skip == '1') {
      skipped_ = true;
      return;
    }
    char pattern[] = "/tmp/drovar-pg-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      failure_ = "cannot make a directory for the PostgreSQL test server";
      return;
    }
    dir_ = pattern;
    auto [status, out] = run(script() + " start " + dir_);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    if (status != 0 || out.empty()) {
      failure_ = "cannot start a PostgreSQL test server (scripts/pg-test-server; set "
                 "DROVAR_TEST_SKIP_POSTGRES=1 to skip the tests that need one): " +
                 out;
      return;
    }
    uri_ = out;
  }

  static std::string script() { return std::string(DROVAR_SOURCE_DIR) + "/scripts/pg-test-server"; }

  // Runs `command` with its standard error joined to its output.
  static std::pair<int, std::string> run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return {-1, "popen failed"};
    std::array<char, 512> buffer;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

  std::string dir_, uri_, failure_;
  bool skipped_ = false;
};

}  // namespace drovar::annalet::testing
