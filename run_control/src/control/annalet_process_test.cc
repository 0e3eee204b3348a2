#include "control/annalet_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "base/error.h"
#include "base/fs.h"
#include "base/test_support.h"

namespace drovar {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;

fs::path built_annalet() { return fs::read_symlink("/proc/self/exe").parent_path() / "annalet"; }

// Runs `op` to its end on a fresh io_context.
template <typename T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return future.get();
}

class AnnaletStartTest : public ::testing::Test {
 protected:
  // An executable Python script standing in for the store.
  std::string fake_store(const std::string& body) {
    fs::path path = dir_.path() / ("fake-" + std::to_string(++scripts_));
    std::ofstream(path) << "#!" << testing::test_python() << "\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  std::string start_failure(const std::string& binary) {
    try {
      run(start_annalet({.binary = binary, .control_root = (dir_.path() / "root").string()}));
    } catch (const Error& e) {
      return e.render();
    }
    return "(started)";
  }

  TempDir dir_ = TempDir::create("annalet-start-test-");
  int scripts_ = 0;
};

TEST_F(AnnaletStartTest, StartsTheRealStoreAndStopsIt) {
  asio::io_context io;
  auto future = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<ExitStatus> {
        AnnaletService store = co_await start_annalet(
            {.binary = built_annalet().string(), .control_root = dir_.path().string()});
        auto outcome = co_await store.client->acquire_lease("r", "t", "me", 60000);
        EXPECT_TRUE(std::holds_alternative<LeaseAcquired>(outcome));
        EXPECT_FALSE(store.process->exit_status());
        co_return co_await store.process->stop();
      },
      asio::use_future);
  io.run();
  ExitStatus status = future.get();
  EXPECT_TRUE(status.success()) << status.code << " " << status.signal;  // SIGTERM ends it cleanly
  EXPECT_TRUE(fs::exists(dir_.path() / "run-control" / "control.sqlite3"));
}

TEST_F(AnnaletStartTest, StartFailuresHaveTheirMessages) {
  const std::string endpoint_line =
      R"(print('{"version":2,"control":{"endpoint":"%s","auth_token":"t"}}', flush=True))";
  struct Case {
    std::string binary;
    std::string message;
  };
  const std::vector<Case> cases = {
      {(dir_.path() / "missing").string(),
       "start Annalet control process: spawn Annalet serve process " +
           (dir_.path() / "missing").string() + ": "},
      {fake_store("import sys; sys.exit(3)\n"),
       "start Annalet control process: Annalet serve process exited before readiness"},
      {fake_store("print('{\"version\":3}', flush=True)\n"),
       "start Annalet control process: unsupported Annalet serve readiness version 3"},
      {fake_store("print('{\"version\":2}', flush=True)\n"),
       "start Annalet control process: Annalet serve readiness omitted Control"},
      {fake_store("print('hello', flush=True)\n"),
       "start Annalet control process: decode Annalet readiness: "},
      {fake_store("print('{\"version\":2,\"control\":{\"endpoint\":\"10.0.0.5:7000\","
                  "\"auth_token\":\"t\"}}', flush=True)\n"),
       "start Annalet control process: Annalet returned a non-loopback endpoint"},
  };
  for (const auto& c : cases) {
    std::string failure = start_failure(c.binary);
    EXPECT_EQ(failure.substr(0, c.message.size()), c.message) << failure;
  }
}

TEST_F(AnnaletStartTest, AStoreThatFailsToStartGivesItsOwnReasonAsTheError) {
  std::string binary = fake_store(
      "import sys\n"
      "sys.stderr.write('annalet: warning: slow disk\\n')\n"
      "sys.stderr.write('annalet: error: open run-control store postgresql://u@db/x: boom\\n')\n"
      "sys.exit(1)\n");
  // Its reason alone: no generic "exited before readiness" after it.
  EXPECT_EQ(start_failure(binary),
            "start Annalet control process: open run-control store postgresql://u@db/x: boom");
}

TEST_F(AnnaletStartTest, TheHandshakeMustBeAPong) {
  // A store that answers the ping with an empty `runs`, then exits.
  std::string binary = fake_store(R"(
import json, socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen()
port = s.getsockname()[1]
print(json.dumps({"version": 2, "control": {"endpoint": f"127.0.0.1:{port}", "auth_token": "t"}}), flush=True)
c, _ = s.accept()
line = c.makefile().readline()
rid = json.loads(line)["request_id"]
c.sendall((json.dumps({"version": 2, "request_id": rid, "response": {"type": "runs", "payload": []}}) + "\n").encode())
c.close()
)");
  EXPECT_EQ(start_failure(binary),
            "start Annalet control process: unexpected Annalet handshake response: "
            R"({"type":"runs","payload":[]})");
}

TEST_F(AnnaletStartTest, AStoreThatDiesIsReportedWithItsStatus) {
  asio::io_context io;
  auto future = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::string> {
        AnnaletService store = co_await start_annalet(
            {.binary = built_annalet().string(), .control_root = dir_.path().string()});
        store.process->pid();
        ::kill(store.process->pid(), SIGKILL);
        // Reaped by the status query the closed connection makes.
        for (;;) {
          try {
            co_await store.client->list_runs();
          } catch (const Error& e) {
            std::string message = e.render();
            if (message.find("status: none") == std::string::npos) co_return message;
          }
        }
      },
      asio::use_future);
  io.run();
  std::string message = future.get();
  // The connection is refused once the socket is gone, or closed while it dies.
  EXPECT_TRUE(message == "Annalet control process closed stdout (status: signal: 9)" ||
              message.find("connect Annalet control endpoint") != std::string::npos)
      << message;
}

TEST(ResolveAnnaletBinary, NextToTheOrchestratorThenItsParentThenThePath) {
  TempDir dir = TempDir::create("annalet-resolve-test-");
  fs::create_directories(dir.path() / "bin");
  fs::path self = dir.path() / "bin" / "drovar";
  write_file_atomic(dir.path() / "annalet-up", "");
  write_file_atomic(dir.path() / "bin" / "annalet", "");
  fs::create_directories(dir.path() / "bin" / "a-directory");
  EXPECT_EQ(resolve_annalet_binary("annalet", self), (dir.path() / "bin" / "annalet").string());
  EXPECT_EQ(resolve_annalet_binary("annalet-up", self), (dir.path() / "annalet-up").string());
  EXPECT_EQ(resolve_annalet_binary("elsewhere", self), "elsewhere");
  EXPECT_EQ(resolve_annalet_binary("a-directory", self), "a-directory");
  EXPECT_EQ(resolve_annalet_binary("./annalet", self), "./annalet");
  EXPECT_EQ(resolve_annalet_binary("/opt/annalet", self), "/opt/annalet");
  EXPECT_EQ(annalet_serve_args("postgresql://u@db/x"),
            (std::vector<std::string>{"serve", "--storage", "postgresql://u@db/x", "--control",
                                      "127.0.0.1:0"}));
  // A password never goes on a command line.
  EXPECT_EQ(annalet_serve_args("postgresql://u:pw@db/x"),
            (std::vector<std::string>{"serve", "--control", "127.0.0.1:0"}));
}

}  // namespace
}  // namespace drovar
