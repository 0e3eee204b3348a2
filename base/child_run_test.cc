#include "base/child_run.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>

namespace drovar {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Both outputs come back whole beside the exit; a cancel ends a child that
// would not end by itself, and says so.
TEST(RunChildToEnd, KeepsBothOutputsAndTheExitOrTerminates) {
  struct Case {
    const char* name;
    const char* script;
    bool cancel;
    int code;
    int signal;
    const char* out;  // unchecked when null: a cancel may come before any output
    const char* err;
  };
  const Case cases[] = {
      {"runs to its end", "echo out; echo err >&2; exit 3", false, 3, 0, "out\n", "err\n"},
      {"cancelled while it sleeps", "echo early; exec sleep 30", true, -1, SIGTERM, nullptr, ""},
  };
  asio::thread_pool pool(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", c.script};
    options.stdin_mode = Stdio::kNull;
    options.stdout_mode = Stdio::kPipe;
    options.stderr_mode = Stdio::kPipe;
    Child child = Child::spawn(pool.get_executor(), options);
    CancelToken cancel;
    if (c.cancel) cancel.cancel();
    ChildEnd end =
        asio::co_spawn(pool, run_child_to_end(child, cancel, 2s), asio::use_future).get();
    EXPECT_EQ(end.terminated, c.cancel);
    ASSERT_TRUE(std::holds_alternative<ExitStatus>(end.status));
    EXPECT_EQ(std::get<ExitStatus>(end.status).code, c.code);
    EXPECT_EQ(std::get<ExitStatus>(end.status).signal, c.signal);
    if (c.out) EXPECT_EQ(std::get<std::string>(end.out), c.out);
    EXPECT_EQ(std::get<std::string>(end.err), c.err);
  }
}

}  // namespace
}  // namespace drovar
