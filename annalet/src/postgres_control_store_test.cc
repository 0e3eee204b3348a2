#include "annalet/src/postgres_control_store.h"

#include <gtest/gtest.h>

#include <vector>

#include "annalet/src/postgres_test_server.h"
#include "base/error.h"

namespace drovar::annalet {
namespace {

using testing::PostgresTestServer;

template <typename T>
T as(ControlResponse r) {
  EXPECT_TRUE(std::holds_alternative<T>(r)) << to_compact(to_json(r));
  return std::get<T>(std::move(r));
}

class PostgresStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (server().skipped()) GTEST_SKIP() << "DROVAR_TEST_SKIP_POSTGRES=1";
    ASSERT_EQ(server().failure(), "");
    schema_ = server().fresh_schema();
  }
  static PostgresTestServer& server() { return PostgresTestServer::get(); }
  std::string schema_;
};

std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.render();
  }
  return "";
}

TEST_F(PostgresStoreTest, ConnectionErrorsNameTheUriWithoutItsPassword) {
  std::string uri = server().uri_for(schema_);
  std::string port = uri.substr(uri.rfind(':') + 1, uri.find('/', uri.rfind(':')) - uri.rfind(':') - 1);
  struct Case {
    std::string uri;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {server().uri_for(schema_, "drovar:wrong-secret-1"), "password authentication failed"},
      // A port where nothing listens (the server's own, plus one).
      {"postgresql://drovar:wrong-secret-1@127.0.0.1:" + std::to_string(std::stoi(port) + 1) +
           "/postgres",
       "127.0.0.1"},
      {"postgresql://127.0.0.1:" + port + "/postgres?password=wrong-secret-1&user=drovar",
       "password authentication failed"},
  };
  for (const auto& c : cases) {
    std::string message = failure_of([&] { PostgresControlStore::open(c.uri); });
    EXPECT_NE(message.find("open run-control store postgresql://"), std::string::npos) << message;
    EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
    EXPECT_EQ(message.find("wrong-secret-1"), std::string::npos) << message;
  }
}

// A connection that breaks between requests (a server restart, an idle
// connection closed) is opened again, and the request is answered.
TEST_F(PostgresStoreTest, ABrokenConnectionIsOpenedAgain) {
  auto store = PostgresControlStore::open(server().uri_for(schema_));
  store->handle(AcquireLeaseRequest{"r", "t", "me", 60000}, 0);
  server().exec(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'annalet' "
      "AND pid <> pg_backend_pid()");
  auto run = as<RunResponse>(store->handle(GetRunRequest{"r"}, 0)).run;
  ASSERT_TRUE(run && run->lease);
  EXPECT_EQ(run->lease->owner, "me");
}

// While the database cannot be reached, a request gets an error that says it
// may be sent again, grants nothing, shows no password; once it is back, the
// next request is answered.
TEST_F(PostgresStoreTest, AnUnreachableDatabaseIsARetryableErrorThenRecovers) {
  std::string role = "flaky_" + schema_;
  server().exec("CREATE ROLE " + role + " LOGIN PASSWORD 'flaky-secret-2'; GRANT ALL ON SCHEMA " +
                schema_ + " TO " + role);
  auto store = PostgresControlStore::open(server().uri_for(schema_, role + ":flaky-secret-2"));
  server().exec("ALTER ROLE " + role + " NOLOGIN");
  server().exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + role +
                "'");
  std::string message =
      failure_of([&] { store->handle(AcquireLeaseRequest{"r", "t", "me", 60000}, 0); });
  EXPECT_NE(message.find("is unavailable; the request may be sent again"), std::string::npos)
      << message;
  EXPECT_EQ(message.find("flaky-secret-2"), std::string::npos) << message;
  EXPECT_EQ(server().exec("SELECT count(*) FROM " + schema_ + ".run_control_runs"), "0");

  server().exec("ALTER ROLE " + role + " LOGIN");
  auto granted = as<LeaseAcquireResponse>(
      store->handle(AcquireLeaseRequest{"r", "t", "me", 60000}, 0)).outcome;
  ASSERT_TRUE(std::holds_alternative<LeaseAcquired>(granted));
  EXPECT_EQ(std::get<LeaseAcquired>(granted).lease.epoch, 1u);
}

}  // namespace
}  // namespace drovar::annalet
