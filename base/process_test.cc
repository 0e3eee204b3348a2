#include "base/process.h"

#include "base/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "base/error.h"
#include "base/fs.h"

namespace drovar {
namespace {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

// Runs `task` on `pool` and returns its result. A hang aborts the binary
// instead of stalling the whole test run.
template <typename T>
T run(asio::thread_pool& pool, asio::awaitable<T> task) {
  auto done = asio::co_spawn(pool, std::move(task), asio::use_future);
  if (done.wait_for(10s) != std::future_status::ready) {
    std::fprintf(stderr, "coroutine did not finish within 10s\n");
    std::abort();
  }
  return done.get();
}

asio::awaitable<Lines> read_lines(asio::posix::stream_descriptor& stream) {
  Lines lines;
  LineReader reader(stream, 1 << 20);
  for (LineRead read; (read = co_await reader.read_line()).kind == LineRead::Kind::kLine;) {
    lines.push_back(std::move(read.text));
  }
  co_return lines;
}

asio::awaitable<std::string> first_line(asio::posix::stream_descriptor& stream) {
  LineReader reader(stream, 1 << 20);
  co_return (co_await reader.read_line()).text;
}

SpawnOptions shell(std::string script) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", std::move(script)};
  return options;
}

// Gone or a zombie: an orphaned grandchild is reaped by pid 1, which in a
// container may never get to it.
bool is_dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  std::getline(stat, content);
  auto name_end = content.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= content.size()) return true;
  char state = content[name_end + 2];
  return state == 'Z' || state == 'X';
}

bool dies_within(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!is_dead(pid)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Leader runs `wait`; its child ignores SIGTERM and prints its pid once it does.
constexpr const char* kGrandchildIgnoringTerm =
    R"(sh -c 'trap "" TERM; echo $$; exec sleep 30' & wait)";

class ChildTest : public ::testing::Test {
 protected:
  asio::any_io_executor ex() { return pool_.get_executor(); }
  asio::thread_pool pool_{2};
};

TEST_F(ChildTest, ReportsExitCodeOrSignal) {
  struct Case {
    const char* script;
    int code;
    int signal;
  };
  for (const Case& c :
       {Case{"exit 0", 0, 0}, Case{"exit 3", 3, 0}, Case{"kill -TERM $$", -1, 15}}) {
    SCOPED_TRACE(c.script);
    SpawnOptions options;
    options.program = "sh";  // found on PATH
    options.args = {"-c", c.script};
    Child child = Child::spawn(ex(), options);
    ExitStatus status = run(pool_, child.wait());
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.signal, c.signal);
    EXPECT_EQ(status.success(), c.code == 0);
  }
}

TEST_F(ChildTest, HonoursEnvironmentAndWorkingDirectory) {
  auto dir = TempDir::create("drovar-process-test-");
  auto here = std::filesystem::canonical(std::filesystem::current_path()).string();
  auto there = std::filesystem::canonical(dir.path()).string();
  ASSERT_EQ(::setenv("DROVAR_PROCESS_TEST", "inherited", 1), 0);

  struct Case {
    const char* name;
    std::optional<std::map<std::string, std::string>> env;
    std::optional<std::filesystem::path> cwd;
    std::string expected;
  };
  for (const Case& c : {
           Case{"parent's", std::nullopt, std::nullopt, "inherited::" + here},
           Case{"given", std::map<std::string, std::string>{{"ONLY", "given"}}, dir.path(),
                "unset:given:" + there},
       }) {
    SCOPED_TRACE(c.name);
    auto options = shell(R"sh(echo "${DROVAR_PROCESS_TEST-unset}:$ONLY:$(pwd -P)")sh");
    options.env = c.env;
    options.cwd = c.cwd;
    options.stdout_mode = Stdio::kPipe;
    Child child = Child::spawn(ex(), options);
    EXPECT_EQ(run(pool_, read_lines(*child.stdout_pipe())), Lines{c.expected});
    EXPECT_TRUE(run(pool_, child.wait()).success());
  }
  ::unsetenv("DROVAR_PROCESS_TEST");
}

TEST_F(ChildTest, SpawnFailureEndsInTheOperatingSystemCause) {
  struct Case {
    const char* program;
    std::optional<std::filesystem::path> cwd;
    std::string cause;
    std::string names;  // what the rendered error must mention besides the cause
  };
  for (const Case& c : {
           Case{"drovar-no-such-program", std::nullopt, "No such file or directory",
                "drovar-no-such-program"},
           Case{"/etc/passwd", std::nullopt, "Permission denied", "/etc/passwd"},
           Case{"/bin/true", "/nonexistent-drovar-dir", "No such file or directory",
                "working directory /nonexistent-drovar-dir"},
           Case{"/bin/true", "/etc/passwd", "Not a directory", "working directory /etc/passwd"},
       }) {
    SCOPED_TRACE(c.program);
    SpawnOptions options;
    options.program = c.program;
    options.cwd = c.cwd;
    try {
      Child::spawn(ex(), options);
      ADD_FAILURE() << "spawn succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(e.chain().back(), c.cause);
      EXPECT_NE(e.render().find(c.names), std::string::npos) << e.render();
    }
  }
}

TEST_F(ChildTest, PipesCarryStdoutAndStderrApart) {
  auto options = shell(R"(printf 'out\nlast'; readlink /proc/$$/fd/0 >&2)");
  options.stdin_mode = Stdio::kNull;
  options.stdout_mode = Stdio::kPipe;
  options.stderr_mode = Stdio::kPipe;
  Child child = Child::spawn(ex(), options);
  EXPECT_EQ(child.stdin_pipe(), nullptr);
  EXPECT_EQ(run(pool_, read_lines(*child.stdout_pipe())), (Lines{"out", "last"}));
  EXPECT_EQ(run(pool_, read_lines(*child.stderr_pipe())), Lines{"/dev/null"});
  EXPECT_TRUE(run(pool_, child.wait()).success());
}

TEST_F(ChildTest, StdinPipeFeedsTheChild) {
  SpawnOptions options;
  options.program = "/bin/cat";
  options.stdin_mode = Stdio::kPipe;
  options.stdout_mode = Stdio::kPipe;
  Child child = Child::spawn(ex(), options);
  std::string input = "hello\nworld";
  run(pool_, asio::async_write(*child.stdin_pipe(), asio::buffer(input), asio::use_awaitable));
  child.stdin_pipe().reset();  // end of input lets cat finish
  EXPECT_EQ(run(pool_, read_lines(*child.stdout_pipe())), (Lines{"hello", "world"}));
  EXPECT_TRUE(run(pool_, child.wait()).success());
}

// Runtime sockets are opened without close-on-exec; a long-lived child that
// kept one would keep a connection up after this process died.
TEST_F(ChildTest, ChildGetsNoDescriptorBeyondItsStdio) {
  int leaky = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaky, 3);
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {
      "-c", "test -e /proc/self/fd/" + std::to_string(leaky) + " && echo open || echo closed"};
  options.stdout_mode = Stdio::kPipe;
  Child child = Child::spawn(ex(), options);
  EXPECT_EQ(run(pool_, first_line(*child.stdout_pipe())), "closed");
  EXPECT_TRUE(run(pool_, child.wait()).success());
  ::close(leaky);
}

// A sibling that inherited any end of A's pipes would keep A's output open (or
// A's input unfinished) for as long as the sibling lives. Siblings are spawned
// back to back for as long as A's spawn lasts, so that one of them starts while
// A's pipes exist in the parent.
TEST_F(ChildTest, SiblingSpawnedConcurrentlyHoldsNoPipeOfAnother) {
  SpawnOptions sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"30"};
  SpawnOptions cat;
  cat.program = "/bin/cat";
  cat.stdin_mode = Stdio::kPipe;
  cat.stdout_mode = Stdio::kPipe;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::barrier start(2);
    std::atomic<bool> cat_started = false;
    std::vector<Child> siblings;
    std::thread other([&] {
      start.arrive_and_wait();
      do {
        siblings.push_back(Child::spawn(ex(), sleeper));
      } while (!cat_started);
    });
    start.arrive_and_wait();
    Child child = Child::spawn(ex(), cat);
    cat_started = true;
    other.join();

    child.stdin_pipe().reset();
    auto eof_or_timeout = [&]() -> asio::awaitable<bool> {
      asio::steady_timer limit(co_await asio::this_coro::executor, 2s);
      auto r = co_await (read_lines(*child.stdout_pipe()) || limit.async_wait(asio::use_awaitable));
      co_return r.index() == 0;
    };
    if (!run(pool_, eof_or_timeout())) {
      ADD_FAILURE() << "cat's pipes stayed open";
      continue;
    }
    EXPECT_TRUE(run(pool_, child.wait()).success());
    EXPECT_EQ(siblings.back().try_wait(), std::nullopt) << "siblings should still be running";
  }
}

TEST_F(ChildTest, ChildDoesNotInheritBlockedOrIgnoredSignals) {
  struct sigaction ignore = {}, previous = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  sigset_t usr1, old_mask;
  ::sigemptyset(&usr1);
  ::sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  struct Case {
    const char* script;
    int signal;
  };
  for (const Case& c : {Case{"kill -PIPE $$", SIGPIPE}, Case{"kill -USR1 $$", SIGUSR1}}) {
    SCOPED_TRACE(c.script);
    Child child = Child::spawn(ex(), shell(c.script));
    EXPECT_EQ(run(pool_, child.wait()).signal, c.signal);
  }

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(ChildTest, TerminateEscalatesToKillOnlyAfterTheGrace) {
  struct Case {
    const char* script;
    std::chrono::milliseconds grace;
    int signal;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds at_most;
  };
  for (const Case& c : {
           Case{"echo ready; exec sleep 30", 5000ms, SIGTERM, 0ms, 2000ms},
           Case{R"(trap "" TERM; echo ready; exec sleep 30)", 200ms, SIGKILL, 200ms, 2000ms},
       }) {
    SCOPED_TRACE(c.script);
    auto options = shell(c.script);
    options.stdout_mode = Stdio::kPipe;
    Child child = Child::spawn(ex(), options);
    ASSERT_EQ(run(pool_, first_line(*child.stdout_pipe())), "ready");
    auto started = Clock::now();
    ExitStatus status = run(pool_, child.terminate(c.grace));
    auto took = Clock::now() - started;
    EXPECT_EQ(status.signal, c.signal);
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
  }
}

TEST_F(ChildTest, TerminateAlsoKillsGrandchildThatIgnoresTerm) {
  auto options = shell(kGrandchildIgnoringTerm);
  options.stdout_mode = Stdio::kPipe;
  Child child = Child::spawn(ex(), options);
  pid_t grandchild = std::stoi(run(pool_, first_line(*child.stdout_pipe())));

  ExitStatus status = run(pool_, child.terminate(5s));
  EXPECT_EQ(status.signal, SIGTERM) << "the leader itself went on SIGTERM";
  EXPECT_TRUE(dies_within(grandchild, 2s));
}

TEST_F(ChildTest, DroppedChildIsKilledAndReapedWithItsGroup) {
  auto options = shell(kGrandchildIgnoringTerm);
  options.stdout_mode = Stdio::kPipe;
  std::optional<Child> child = Child::spawn(ex(), options);
  pid_t leader = child->pid();
  pid_t grandchild = std::stoi(run(pool_, first_line(*child->stdout_pipe())));

  Child owner = std::move(*child);
  child.reset();
  EXPECT_EQ(owner.try_wait(), std::nullopt) << "a moved-from Child must leave the child alone";

  { Child dropped = std::move(owner); }
  EXPECT_EQ(::kill(leader, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "the leader should be reaped, not a zombie";
  EXPECT_TRUE(dies_within(grandchild, 2s));
}

TEST_F(ChildTest, CancelledWaitLeavesTheChildForALaterWait) {
  SpawnOptions options;
  options.program = "/bin/sleep";
  options.args = {"30"};
  Child child = Child::spawn(ex(), options);

  auto wait_or_timeout = [&]() -> asio::awaitable<bool> {
    asio::steady_timer limit(co_await asio::this_coro::executor, 50ms);
    auto r = co_await (child.wait() || limit.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  };
  EXPECT_TRUE(run(pool_, wait_or_timeout()));
  EXPECT_EQ(child.try_wait(), std::nullopt);
  EXPECT_EQ(::kill(child.pid(), 0), 0);

  // A wait pending on the pool wakes when another thread signals the child.
  auto pending = asio::co_spawn(pool_, child.wait(), asio::use_future);
  std::this_thread::sleep_for(20ms);
  child.signal(SIGTERM);
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get().signal, SIGTERM);

  // Reaped: the status is kept and signals are no longer sent anywhere.
  child.signal(SIGKILL);
  EXPECT_EQ(run(pool_, child.wait()).signal, SIGTERM);
  EXPECT_EQ(child.try_wait()->signal, SIGTERM);
}

TEST(LineReaderOnAPipe, SplitsOnLineFeedOnly) {
  struct Case {
    std::string input;
    Lines lines;
  };
  for (const Case& c : {
           Case{"", {}},
           Case{"a\nb\n", {"a", "b"}},
           Case{"a\nlast", {"a", "last"}},
           Case{"\n\n", {"", ""}},
           Case{"crlf\r\n", {"crlf\r"}},
           Case{std::string(100000, 'x') + "\ny", {std::string(100000, 'x'), "y"}},
       }) {
    SCOPED_TRACE(c.input.substr(0, 20));
    asio::thread_pool pool(1);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    asio::posix::stream_descriptor reader(pool, fds[0]);
    asio::posix::stream_descriptor writer(pool, fds[1]);
    // Written alongside the reads: the long case does not fit in a pipe.
    auto write_all = [&]() -> asio::awaitable<void> {
      co_await asio::async_write(writer, asio::buffer(c.input), asio::use_awaitable);
      writer.close();
    };
    auto feed = [&]() -> asio::awaitable<Lines> {
      asio::co_spawn(pool, write_all(), asio::detached);
      co_return co_await read_lines(reader);
    };
    EXPECT_EQ(run(pool, feed()), c.lines);
  }
}

TEST(LineReaderOnAPipe, ReadErrorIsAnErrorNotTheEnd) {
  asio::thread_pool pool(1);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  asio::posix::stream_descriptor reader(pool, fds[0]);
  asio::posix::stream_descriptor write_end(pool, fds[1]);  // reading it fails with EBADF
  try {
    run(pool, read_lines(write_end));
    FAIL() << "the reader reported the end of a stream it could not read";
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "Bad file descriptor");
  }
}

}  // namespace
}  // namespace drovar
