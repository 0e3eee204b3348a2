#include "plan/plan_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/fs.h"
#include "base/test_support.h"

namespace drovar {
namespace {
namespace asio = boost::asio;

using testing::test_python;

// What the driver would see: tasks by id, or the error that ended the stream.
struct Drained {
  std::vector<std::string> ids;
  std::optional<std::string> error;
};

class PlanStreamTest : public ::testing::Test {
 protected:
  std::filesystem::path write_plan(const std::string& body) {
    auto path = dir_.path() / "my_plan.py";
    std::ofstream(path) << body;
    return path;
  }

  template <typename F>
  auto run(F&& body) {
    return asio::co_spawn(pool_, std::forward<F>(body), asio::use_future).get();
  }

  Drained drain(PlanSource source) {
    return run([&]() -> asio::awaitable<Drained> {
      auto stream = PlanStream::start(pool_.get_executor(), source);
      Drained d;
      while (auto task = co_await stream.next_task()) {
        if (auto* e = std::get_if<Error>(&*task)) {
          d.error = e->render();
          break;  // the driver stops at the first error
        }
        d.ids.push_back(std::get<TaskExpr>(*task).id);
      }
      co_return d;
    });
  }

  Drained drain_plan(const std::string& body, std::vector<std::string> args = {}) {
    return drain({write_plan(body), test_python(), std::move(args)});
  }

  TempDir dir_ = TempDir::create("drovar-plan-test-");
  asio::thread_pool pool_{2};
};

TEST_F(PlanStreamTest, EveryPlanShapeYieldsItsItemsInOrder) {
  const std::pair<const char*, const char*> shapes[] = {
      {"generator", "def plan():\n    for i in range(3):\n        yield {'id': i}\n"},
      {"list", "def plan():\n    return [{'id': 0}, {'id': 1}, {'id': 2}]\n"},
      {"PLAN", "PLAN = [{'id': 0}, {'id': 1}, {'id': 2}]\n"},
      {"coroutine",
       "import asyncio\nasync def plan():\n    await asyncio.sleep(0)\n"
       "    return [{'id': i} for i in range(3)]\n"},
      {"async generator",
       "import asyncio\nasync def plan():\n    for i in range(3):\n"
       "        await asyncio.sleep(0)\n        yield {'id': i}\n"},
      {"to_dict",
       "class T:\n    def __init__(self, i): self.i = i\n"
       "    def to_dict(self): return {'id': self.i}\n"
       "def plan():\n    return map(T, range(3))\n"},
  };
  for (const auto& [name, body] : shapes) {
    SCOPED_TRACE(name);
    auto d = drain_plan(body);
    EXPECT_EQ(d.error, std::nullopt);
    EXPECT_EQ(d.ids, (std::vector<std::string>{"0", "1", "2"}));
  }
}

// The reader's rules for the lines of the task channel, fed by a stand-in
// interpreter that writes them as they are.
TEST_F(PlanStreamTest, ChannelLinesThatAreBlankCommentsOrNotJson) {
  struct Case {
    const char* name;
    const char* lines;
    std::vector<std::string> ids;
    std::optional<std::string> error_start;
  };
  const Case cases[] = {
      {"blank and comment lines are skipped", "{\"id\": 1}\n   \n# note\n", {"1"}, std::nullopt},
      {"a line that is not JSON is an error in its place",
       "{\"id\": 1}\n  oops  \n{\"id\": 2}\n",
       {"1"},
       "invalid NDJSON from plan: oops: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir_.path() / "lines") << c.lines;
    auto fake = dir_.path() / "fake-python";
    std::ofstream(fake) << "#!/bin/sh\ncat " << (dir_.path() / "lines").string() << "\n";
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    auto d = drain({write_plan("PLAN = []\n"), fake.string(), {}});
    EXPECT_EQ(d.ids, c.ids);
    if (c.error_start) {
      ASSERT_TRUE(d.error);
      EXPECT_EQ(d.error->rfind(*c.error_start, 0), 0u) << *d.error;
      EXPECT_NE(d.error->find("parse error"), std::string::npos);
    } else {
      EXPECT_EQ(d.error, std::nullopt);
    }
  }
}

// Users print while they load models and list tasks, and so do the processes
// they start. None of it may become a task or stop the plan: it is shown
// where the plan's standard error is.
TEST_F(PlanStreamTest, PrintsNeverReachTheTaskChannelAndAreShown) {
  int shown[2];
  ASSERT_EQ(::pipe(shown), 0);
  PlanSource source{write_plan("import json, os, subprocess, sys\n"
                               "print('loading...')\n"
                               "def plan():\n"
                               "    print(json.dumps({'id': 'log-0'}))\n"
                               "    subprocess.run(['echo', 'child says hi'], check=True)\n"
                               "    os.write(1, b'straight to fd 1\\n')\n"
                               "    yield {'id': 'task'}\n"),
                    test_python(),
                    {}};
  source.show_stderr_fd = shown[1];
  auto d = drain(source);
  EXPECT_EQ(d.error, std::nullopt);
  EXPECT_EQ(d.ids, std::vector<std::string>{"task"});
  // The lines are shown as the plan's standard error drains, which may end
  // after the stream did.
  const std::string expected = "loading...\n{\"id\": \"log-0\"}\nchild says hi\nstraight to fd 1\n";
  std::string text;
  ::fcntl(shown[0], F_SETFL, O_NONBLOCK);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (text.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    char buf[4096];
    ssize_t n = ::read(shown[0], buf, sizeof buf);
    if (n > 0) {
      text.append(buf, n);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_EQ(text, expected);
  ::close(shown[0]);
  ::close(shown[1]);
}

// The plan's standard error has been shown as it came; the error of a failed
// plan repeats what ended it, not every print before.
TEST(PlanFailureText, IsTheEndingTracebackOrTheLastLines) {
  std::string many_prints;
  for (int i = 0; i < 300; ++i) many_prints += "progress " + std::to_string(i) + "\n";
  std::string last_200;
  for (int i = 100; i < 300; ++i) last_200 += "progress " + std::to_string(i) + "\n";
  last_200.pop_back();
  const std::string tb = "Traceback (most recent call last):\n  File \"p.py\"\nValueError: x";
  const std::string chained = tb + "\n\nDuring handling of the above exception, another exception "
                                   "occurred:\n\n" + tb;
  struct Case {
    const char* name;
    std::string stderr_text;
    std::string expected;
  };
  const Case cases[] = {
      {"a traceback alone", tb + "\n", tb},
      {"prints, then the traceback", "loading...\n{\"id\": 1}\n" + tb + "\n", tb},
      {"a chain of exceptions is kept whole", "loading...\n" + chained, chained},
      {"no traceback: the last lines", many_prints, last_200},
      {"a traceback before the last lines", tb + "\n" + many_prints, last_200},
      {"an exit message", "  plan script must define plan() or PLAN\n",
       "plan script must define plan() or PLAN"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_failure_text(c.stderr_text), c.expected);
  }
  // However long its lines, the text stays bounded and starts at a line.
  std::string long_lines = tb + "\n" + std::string(100 * 1024, 'x') + "\n" + "end";
  EXPECT_EQ(plan_failure_text(long_lines), "end");
}

TEST_F(PlanStreamTest, ItemErrorsComeFromTheConversion) {
  auto d = drain_plan("PLAN = [{'id': 'a'}, {'x': 1}]\n");
  EXPECT_EQ(d.ids, std::vector<std::string>{"a"});
  EXPECT_EQ(d.error.value_or("").rfind("task must define a stable non-empty 'id'", 0), 0u);
}

TEST_F(PlanStreamTest, ModuleWithoutPlanFailsWithTheExitMessage) {
  auto d = drain_plan("X = 1\n");
  EXPECT_EQ(d.error, "plan script exited 1: plan script must define plan() or PLAN");
}

TEST_F(PlanStreamTest, PlanRaisingAfterThreeItemsDeliversThemThenTheTraceback) {
  auto d = drain_plan(
      "def plan():\n    for i in range(3):\n        yield {'id': i}\n"
      "    raise RuntimeError('plan broke')\n");
  EXPECT_EQ(d.ids, (std::vector<std::string>{"0", "1", "2"}));
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->rfind("plan script exited 1: Traceback (most recent call last):", 0), 0u)
      << *d.error;
  EXPECT_NE(d.error->find("RuntimeError: plan broke"), std::string::npos);
}

TEST_F(PlanStreamTest, PlanSeesItsArgumentsAndResolvedPath) {
  auto d = drain_plan(
      "import sys, os\n"
      "assert os.path.isabs(sys.argv[0]) and sys.argv[0].endswith('my_plan.py'), sys.argv\n"
      "PLAN = [{'id': a} for a in sys.argv[1:]]\n",
      {"--model", "x", "ünï"});
  EXPECT_EQ(d.error, std::nullopt);
  EXPECT_EQ(d.ids, (std::vector<std::string>{"--model", "x", "ünï"}));
}

TEST_F(PlanStreamTest, MissingScriptAndMissingInterpreterAreFirstEntries) {
  auto missing = drain({"no/such/plan.py", test_python(), {}});
  EXPECT_TRUE(missing.ids.empty());
  EXPECT_EQ(missing.error, "plan script not found: no/such/plan.py: No such file or directory");

  auto no_python = drain({write_plan("PLAN = []\n"), "/nonexistent/python9", {}});
  ASSERT_TRUE(no_python.error);
  EXPECT_EQ(no_python.error->rfind("spawn plan python: /nonexistent/python9: ", 0), 0u)
      << *no_python.error;
}

// The reader stops while the stream is full, so the plan advances only as fast
// as the driver takes items.
TEST_F(PlanStreamTest, BackPressureHoldsThePlanBack) {
  auto progress = dir_.path() / "progress";
  std::string body =
      "import sys\n"
      "def plan():\n"
      "    for i in range(100000):\n"
      "        with open(sys.argv[1], 'w') as f: f.write(str(i))\n"
      "        yield {'id': i, 'pad': 'x' * 1000}\n";
  auto script = write_plan(body);
  run([&]() -> asio::awaitable<void> {
    auto stream = PlanStream::start(pool_.get_executor(), {script, test_python(), {progress}});
    auto first = co_await stream.next_task();
    EXPECT_TRUE(first && std::holds_alternative<TaskExpr>(*first));
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(800));
    co_await t.async_wait(asio::use_awaitable);
    // 64 waiting items plus what fits in the pipe (64 KiB of ~1 KiB lines) and
    // the reader's own buffer: far below the plan's length.
    int written = std::stoi(read_file(progress));
    EXPECT_LT(written, 400);
  });
}

TEST_F(PlanStreamTest, DroppingTheStreamStopsTheSilentPlanChild) {
  auto pid_file = dir_.path() / "pid";
  auto script = write_plan(
      "import os, sys, time\n"
      "open(sys.argv[1], 'w').write(str(os.getpid()))\n"
      "def plan():\n    yield {'id': 1}\n    time.sleep(300)\n    yield {'id': 2}\n");
  run([&]() -> asio::awaitable<void> {
    auto stream = PlanStream::start(pool_.get_executor(), {script, test_python(), {pid_file}});
    auto first = co_await stream.next_task();
    EXPECT_TRUE(first && std::holds_alternative<TaskExpr>(*first));
  });
  pid_t pid = std::stoi(read_file(pid_file));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(::kill(pid, 0), 0) << "plan child still alive";
}

}  // namespace
}  // namespace drovar
