#include "executor/proc_tree.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/test_support.h"

namespace drovar {
namespace {

// A stat line as the kernel writes it: pid, (comm), state, then fields 4 on.
std::string stat_line(std::string comm, std::string rest) {
  return "4242 (" + comm + ") S 17 4242 4242 0 -1 4194560 1 0 0 0 " + rest;
}

TEST(ProcStat, FieldsAreCountedFromTheLastParenthesis) {
  // utime stime cutime cstime priority nice threads itrealvalue starttime vsize rss
  const std::string fields = "150 50 30 10 20 0 3 0 987654 123456 2560 rest of the line\n";
  for (const char* comm : {"python3", "my task", "a) b (c", ")", "(("}) {
    SCOPED_TRACE(comm);
    auto s = parse_proc_stat(stat_line(comm, fields), 4096);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->pid, 4242);
    EXPECT_EQ(s->ppid, 17);
    EXPECT_EQ(s->state, 'S');
    EXPECT_EQ(s->own_ticks, 200u);
    EXPECT_EQ(s->reaped_ticks, 40u);
    EXPECT_EQ(s->threads, 3u);
    EXPECT_EQ(s->start_ticks, 987654u);
    EXPECT_EQ(s->rss_bytes, 2560u * 4096);
  }
}

TEST(ProcStat, IncompleteOrGarbledLinesAreRefused) {
  const std::string cases[] = {
      "",
      "4242 python3 S 17",                                 // no parentheses
      stat_line("x", "150 50 30 10 20 0 3 0 987654 123"),  // cut before rss
      stat_line("x", "150 -50 30 10 20 0 3 0 987654 123456 2560"),  // a negative time
      "abc (x) S 17 4242 4242 0 -1 4194560 1 0 0 0 1 1 1 1 20 0 3 0 9 1 2",  // no pid
      "4242 (x) SS 17 4242 4242 0 -1 4194560 1 0 0 0 1 1 1 1 20 0 3 0 9 1 2",  // no state
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_proc_stat(text, 4096).has_value()) << text;
}

TEST(ProcStat, ChildrenListsAndMeminfo) {
  EXPECT_EQ(parse_pid_list("123 456 \n"), (std::vector<pid_t>{123, 456}));
  EXPECT_EQ(parse_pid_list(""), std::vector<pid_t>{});
  EXPECT_EQ(parse_pid_list("12 x 3"), std::vector<pid_t>{12});

  auto info = parse_meminfo(
      "MemTotal:       24576000 kB\nMemFree:          100000 kB\n"
      "MemAvailable:    2457600 kB\nBuffers: 1 kB\n");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->total_bytes, 24576000ull * 1024);
  EXPECT_EQ(info->available_bytes, 2457600ull * 1024);
  EXPECT_FALSE(parse_meminfo("MemTotal: 10 kB\nMemFree: 5 kB\n").has_value());
  EXPECT_FALSE(parse_meminfo("MemTotal: ten kB\nMemAvailable: 5 kB\n").has_value());

  EXPECT_EQ(parse_status_peak_rss("Name:\tpython3\nVmPeak:\t  9000 kB\nVmHWM:\t    1736 kB\n"),
            1736u * 1024);
  EXPECT_FALSE(parse_status_peak_rss("Name:\tkthreadd\nState:\tS\n").has_value());
}

pid_t spawn_shell(const std::string& script) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

bool gone_or_zombie(pid_t pid) {
  auto tree = read_process_tree(pid);
  return tree.empty() || tree.front().state == 'Z';
}

// A shell with a child and a grandchild: the tree holds all three, and
// killing the tree leaves none running.
TEST(ProcTree, ReadsDescendantsAndKillsThemAll) {
  pid_t root = spawn_shell("sh -c 'sleep 30 & wait' & sleep 30 & wait");
  ASSERT_GT(root, 0);
  std::vector<ProcSample> tree;
  testing::wait_until([&] { tree = read_process_tree(root); return tree.size() >= 4; },
                      "the shell's descendants");
  EXPECT_EQ(tree.front().pid, root);
  for (std::size_t i = 1; i < tree.size(); ++i) {
    bool parent_listed = false;
    for (std::size_t j = 0; j < i; ++j) parent_listed |= tree[j].pid == tree[i].ppid;
    EXPECT_TRUE(parent_listed) << "parents come before their children";
  }
  EXPECT_EQ(kill_process_tree(root), tree.size());
  int status = 0;
  ASSERT_EQ(::waitpid(root, &status, 0), root);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  for (const auto& p : tree) {
    testing::wait_until([&] { return gone_or_zombie(p.pid); }, "process " + std::to_string(p.pid));
  }
}

TEST(ProcTree, AMissingRootIsAnEmptyTree) {
  EXPECT_TRUE(read_process_tree(0).empty());
  pid_t pid = spawn_shell("exit 0");
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(read_process_tree(pid).empty());
}

}  // namespace
}  // namespace drovar
