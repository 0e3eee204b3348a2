#include "executor/run_execution.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "base/error.h"
#include "base/fs.h"
#include "base/test_support.h"
#include "executor/plan_host_client.h"
#include "supervisor/supervisor.h"

namespace drovar {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;

using testing::test_python;

// Polls until `done` holds; fails loudly after a deadline generous enough for
// a busy machine.
void wait_for(const std::function<bool()>& done, const std::string& what) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "timed out waiting for " << what;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The supervisor binary is built beside the test binary.
fs::path built_wardel() { return fs::read_symlink("/proc/self/exe").parent_path() / "wardel"; }

constexpr const char* kPlan = R"PY(
import os, time
HERE = os.path.dirname(os.path.abspath(__file__))
def execute(item):
    if item.get("kind") == "raise":
        raise RuntimeError("bad item")
    if item.get("kind") == "sleep":
        open(os.path.join(HERE, "sleeping"), "w").close()
        time.sleep(60)
    if item.get("kind") == "set":
        return {"s": {3}}
    return {"echo": item}
)PY";

// The whole chain of one slot: relay, plan host, the real supervisor running
// the relay client.
class RunExecutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.path() / "plan.py") << kPlan;
    client_ = PlanHostClient::start(pool_.get_executor(),
                                    {test_python(), dir_.path() / "plan.py", {}, {}, {}},
                                    OrderedJson::object(), "w0");
    context_.slot = {"w0", test_python(), client_->relay_endpoint(), client_->relay_token(),
                     std::nullopt};
    context_.wardel_binary = built_wardel();
    context_.scratch_dir = client_->scratch_dir();
    context_.job_id = "job/x";
  }
  void TearDown() override {
    asio::co_spawn(pool_, client_->shutdown(), asio::use_future).get();
  }

  TaskResult execute(const TaskExpr& task, std::uint64_t epoch = 1) {
    return asio::co_spawn(pool_, execute_task_run(pool_.get_executor(), context_, task, epoch),
                          asio::use_future)
        .get();
  }

  fs::path write_script(const char* name, const std::string& body) {
    auto path = dir_.path() / name;
    std::ofstream(path) << body;
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  TempDir dir_ = TempDir::create("drovar-run-test-");
  asio::thread_pool pool_{2};
  std::shared_ptr<PlanHostClient> client_;
  SlotRunContext context_;
};

TEST_F(RunExecutionTest, SuccessCarriesTheRunsIdentity) {
  TaskResult r = execute({"a/b", "execute", {{"x", 1}}, OrderedJson::object()}, 3);
  ASSERT_TRUE(r.ok) << r.error.value_or("") << r.traceback.value_or("");
  EXPECT_EQ(to_compact((*r.value)["echo"]), R"({"x":1,"id":"a/b"})");
  EXPECT_EQ(r.run_id, "drovar-job~2fx-a~2fb");
  EXPECT_EQ(r.lease_epoch, 3u);
  ASSERT_TRUE(r.attempt_id);
  EXPECT_FALSE(r.attempt_id->empty());
  EXPECT_EQ(r.worker, "w0");
  // The Run was staged in the slot's scratch directory, and its stage went
  // once the result was in, like the relay task file.
  EXPECT_TRUE(fs::is_directory(client_->scratch_dir() / "runs"));
  EXPECT_TRUE(fs::is_empty(client_->scratch_dir() / "runs"));
  for (const auto& entry : fs::directory_iterator(client_->scratch_dir())) {
    EXPECT_NE(entry.path().filename().string().rfind("task-", 0), 0u) << entry.path();
  }
}

// Every local user can read a process's command line: the Run names the
// slot's token file, and the token appears nowhere in what the Run is given.
TEST_F(RunExecutionTest, RelayTokenStaysOffTheRunsCommandLine) {
  auto kept = dir_.path() / "kept-spec.json";
  context_.wardel_binary =
      write_script("keeper", "#!/bin/sh\nwhile [ \"$1\" != --spec ]; do shift; done\n"
                             "cp \"$2\" " + kept.string() + "\n");
  execute({"t", "execute", OrderedJson::object(), OrderedJson::object()});
  std::string text = read_file(kept);
  EXPECT_EQ(text.find(client_->relay_token()), std::string::npos);
  auto args = parse_ordered_json(text)["invocation"]["process"]["args"];
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ(args[4], client_->relay_endpoint());
  EXPECT_EQ(args[5], relay_token_file(client_->scratch_dir()).string());
}

TEST_F(RunExecutionTest, ArgslessTasksAndValuesJsonCannotHold) {
  TaskResult bare = execute({"bare", "execute", OrderedJson::object(), OrderedJson::object()});
  ASSERT_TRUE(bare.ok) << bare.error.value_or("");
  EXPECT_EQ(to_compact((*bare.value)["echo"]), R"({"id":"bare"})");
  TaskResult set = execute({"set", "execute", {{"kind", "set"}}, OrderedJson::object()});
  ASSERT_TRUE(set.ok) << set.error.value_or("");
  EXPECT_EQ((*set.value)["s"], "{3}");
}

TEST_F(RunExecutionTest, UserExceptionKeepsItsPythonTraceback) {
  TaskResult r = execute({"e", "execute", {{"kind", "raise"}}, OrderedJson::object()});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error_kind, ErrorKind::kExecute);
  EXPECT_FALSE(r.retryable);
  EXPECT_NE(r.traceback->find("RuntimeError: bad item"), std::string::npos);
  EXPECT_EQ(r.run_id, "drovar-job~2fx-e");
}

TEST_F(RunExecutionTest, RunRegistersWithTheEmbeddedSupervisorAndGetsItsGrant) {
  auto supervisor = SupervisorHandle::start(
      pool_.get_executor(), {.network_limit_bytes_per_second = 100, .quota_slots = 3});
  context_.slot.supervisor = supervisor.bootstrap();
  // The stage goes with the Run; a wrapper keeps what the supervisor staged.
  auto kept = dir_.path() / "kept-supervisor.json";
  context_.wardel_binary = write_script(
      "wrapper", "#!/bin/sh\n" + built_wardel().string() +
                     " \"$@\"\nrc=$?\nwhile [ \"$1\" != --stage ]; do shift; done\n"
                     "cp \"$2/supervisor.json\" " + kept.string() + "\nexit $rc\n");
  TaskResult r = execute({"g", "execute", OrderedJson::object(), OrderedJson::object()}, 2);
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_TRUE(r.value->contains("echo"));

  auto record = supervisor.connection(*r.run_id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->attempt_id, r.attempt_id);
  EXPECT_EQ(record->lease_epoch, 2u);
  EXPECT_EQ(record->last_applied_directive_seq, 1u);
  auto staged = parse_ordered_json(read_file(kept));
  ASSERT_EQ(staged["grants"].size(), 1u);
  EXPECT_EQ(staged["grants"][0]["limit"]["bytes_per_second"], 33);
  asio::co_spawn(pool_, supervisor.stop(), asio::use_future).get();
}

TEST_F(RunExecutionTest, CancellationEndsTheRunPromptly) {
  auto started = std::chrono::steady_clock::now();
  auto pending = asio::co_spawn(
      pool_,
      execute_task_run(pool_.get_executor(), context_,
                       {"slow", "execute", {{"kind", "sleep"}}, OrderedJson::object()}, 1),
      asio::use_future);
  wait_for([&] { return fs::exists(dir_.path() / "sleeping"); }, "execute to start sleeping");
  context_.job.cancel();
  TaskResult r = pending.get();
  EXPECT_TRUE(r.cancelled) << r.error.value_or("");
  // Ended, not waited for: execute() sleeps a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
}

TEST_F(RunExecutionTest, SupervisorThatIgnoresSigtermIsKilledAfterFiveSeconds) {
  auto ready = dir_.path() / "trap-set";
  context_.wardel_binary = write_script(
      "stubborn", "#!/bin/sh\ntrap '' TERM\ntouch " + ready.string() + "\nsleep 60 &\nwait\nwait\n");
  auto pending = asio::co_spawn(
      pool_,
      execute_task_run(pool_.get_executor(), context_,
                       {"t", "execute", OrderedJson::object(), OrderedJson::object()}, 1),
      asio::use_future);
  wait_for([&] { return fs::exists(ready); }, "the supervisor to ignore SIGTERM");
  auto cancelled_at = std::chrono::steady_clock::now();
  context_.job.cancel();
  TaskResult r = pending.get();
  auto took = std::chrono::steady_clock::now() - cancelled_at;
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  // Killed, not waited for: the script would wait a minute.
  EXPECT_LT(took, std::chrono::seconds(40));
  EXPECT_EQ(r.error_kind, ErrorKind::kInfra);
  EXPECT_NE(r.error->find("without a RunResult"), std::string::npos) << *r.error;
}

TEST_F(RunExecutionTest, SupervisorTroubleIsARetryableInfraFailure) {
  struct Case {
    const char* name;
    fs::path binary;
    const char* error_start;
  };
  const Case cases[] = {
      {"missing binary", dir_.path() / "no-such-wardel",
       "Wardel Run wait failed: spawn Wardel binary "},
      {"no result file", write_script("quiet", "#!/bin/sh\necho out-text\necho err-text >&2\n"),
       "Wardel Run wait failed: Wardel exited with exit status: 0 without a RunResult ("},
      {"garbled result",
       write_script("garbled",
                    "#!/bin/sh\nwhile [ \"$1\" != --result-file ]; do shift; done\n"
                    "echo '{\"result\": 5}' > \"$2\"\n"),
       "Wardel Run wait failed: decode Wardel RunResult"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    context_.wardel_binary = c.binary;
    TaskResult r = execute({"t", "execute", OrderedJson::object(), OrderedJson::object()});
    EXPECT_EQ(r.error_kind, ErrorKind::kInfra);
    EXPECT_TRUE(r.retryable);
    EXPECT_EQ(r.error->rfind(c.error_start, 0), 0u) << *r.error;
    EXPECT_EQ(r.worker, "w0");
    EXPECT_TRUE(r.traceback);
  }
}

}  // namespace
}  // namespace drovar
