#include "run/wardel_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>

#include "base/error.h"
#include "base/fs.h"
#include "base/test_support.h"

namespace drovar {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;

fs::path built_wardel() { return fs::read_symlink("/proc/self/exe").parent_path() / "wardel"; }

TEST(WardelBinary, BareNameIsFoundBesideTheExecutable) {
  EXPECT_EQ(resolve_wardel_binary("wardel"), built_wardel());
  EXPECT_EQ(resolve_wardel_binary("no-such-tool"), "no-such-tool");
  EXPECT_EQ(resolve_wardel_binary("./wardel"), "./wardel");
}

TEST(WardelBinary, CommandLineAndStageChecks) {
  WardelRun run{"w",
                {"--gateway-mode", "capture"},
                "/c/run-spec.json",
                "/c/run-result.json",
                fs::path("/s/runs/r1")};
  EXPECT_EQ(
      wardel_command_args(run),
      (std::vector<std::string>{"run", "--gateway-mode", "capture", "--spec", "/c/run-spec.json",
                                "--result-file", "/c/run-result.json", "--stage", "/s/runs/r1"}));
  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) {
    EXPECT_THROW(check_stage_run_id(bad), Error) << bad;
  }
  EXPECT_NO_THROW(check_stage_run_id("drovar-a~2fb"));
}

// A stand-in supervisor written as a shell script: the launcher's contract is
// the command line and the result file, whatever program honours them.
class FakeWardel : public ::testing::Test {
 protected:
  void SetUp() override {
    spec_ = dir_.path() / "run-spec.json";
    result_ = dir_.path() / "run-result.json";
    std::ofstream(spec_) << "{}";
  }

  fs::path script(const std::string& body) {
    fs::path path = dir_.path() / "fake-wardel";
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }

  RunResult launch(const fs::path& binary, const CancelToken& cancel = CancelToken()) {
    WardelRun run{binary, {}, spec_, result_, std::nullopt};
    return asio::co_spawn(pool_, run_wardel(pool_.get_executor(), run, cancel), asio::use_future)
        .get();
  }

  std::string failure_of(const fs::path& binary, const CancelToken& cancel = CancelToken()) {
    try {
      launch(binary, cancel);
    } catch (const Error& e) {
      return e.render();
    }
    return "";
  }

  asio::thread_pool pool_{2};
  TempDir dir_ = TempDir::create("tressel-wardel-run-test-");
  fs::path spec_, result_;
};

TEST_F(FakeWardel, ResultFileIsDecodedWhateverTheExitStatus) {
  // The result file is written where the command line says, and it wins over
  // the exit status.
  fs::path binary = script(R"(while [ "$1" != "--result-file" ]; do shift; done
cat > "$2" <<'J'
{"result": {"run_id": "r", "attempt_id": "a", "state": "failed", "started_at_unix_ms": 1,
            "finished_at_unix_ms": 2, "exit_code": 7}}
J
exit 9
)");
  RunResult result = launch(binary);
  EXPECT_EQ(result.run_id, "r");
  EXPECT_EQ(result.state, RunState::kFailed);
  EXPECT_EQ(result.exit_code, 7);
}

TEST_F(FakeWardel, MissingOrBrokenResultNamesWhatTheSupervisorSaid) {
  EXPECT_EQ(failure_of(script("echo ' said this '; echo 'and that' >&2; exit 3\n")),
            "Wardel exited with exit status: 3 without a RunResult (read " + result_.string() +
                ": No such file or directory); stdout: said this; stderr: and that");
  fs::path broken =
      script(R"(while [ "$1" != "--result-file" ]; do shift; done; echo '{"result": {}}' > "$2")");
  EXPECT_EQ(failure_of(broken).rfind("decode Wardel RunResult: ", 0), 0u) << failure_of(broken);
  EXPECT_EQ(failure_of(dir_.path() / "no-such-wardel").rfind("spawn Wardel binary ", 0), 0u);
}

TEST_F(FakeWardel, CancellationKillsASupervisorThatIgnoresSigterm) {
  fs::path ready = dir_.path() / "ready";
  fs::path binary =
      script("trap '' TERM\ntouch '" + ready.string() + "'\nwhile :; do sleep 0.05; done\n");
  CancelToken cancel;
  WardelRun run{binary, {}, spec_, result_, std::nullopt};
  auto launched =
      asio::co_spawn(pool_, run_wardel(pool_.get_executor(), run, cancel), asio::use_future);
  testing::wait_until([&] { return fs::exists(ready); }, "the supervisor to ignore SIGTERM");
  cancel.cancel();
  try {
    launched.get();
    ADD_FAILURE() << "a killed supervisor gave a result";
  } catch (const Error& e) {
    EXPECT_NE(e.render().find("Wardel exited with signal: 9 without a RunResult"),
              std::string::npos)
        << e.render();
  }
}

}  // namespace
}  // namespace drovar
