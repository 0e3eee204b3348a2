#include "executor/slot_meter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <filesystem>

#include "base/test_support.h"

namespace drovar {
namespace {

constexpr std::uint64_t kTaskStart = 1000;  // ticks since boot

ProcSample proc(pid_t pid, pid_t ppid, std::uint64_t own, std::uint64_t reaped,
                std::uint64_t start, std::uint64_t rss = 0) {
  ProcSample p;
  p.pid = pid;
  p.ppid = ppid;
  p.state = 'S';
  p.own_ticks = own;
  p.reaped_ticks = reaped;
  p.start_ticks = start;
  p.rss_bytes = rss;
  return p;
}

// Pid 10 is the plan host (started long before the task, parent 1).
TEST(CostLedger, CountsWhatTheTreeSpentDuringTheTaskOnly) {
  using Samples = std::vector<std::vector<ProcSample>>;
  struct Case {
    const char* what;
    Samples samples;
    std::uint64_t cpu;
  };
  const Case cases[] = {
      {"the host's own time since the task began",
       {{proc(10, 1, 100, 7, 5)}, {proc(10, 1, 160, 7, 5)}},
       60},
      {"a child too brief for any sample shows in the host's reaped time",
       {{proc(10, 1, 100, 0, 5)}, {proc(10, 1, 100, 25, 5)}},
       25},
      {"a child born in the task and reaped by the host counts once",
       {{proc(10, 1, 100, 0, 5)},
        {proc(10, 1, 100, 0, 5), proc(11, 10, 30, 0, 1001)},
        {proc(10, 1, 100, 40, 5)}},
       40},
      {"an older child reaped during the task counts only its time since then",
       {{proc(10, 1, 100, 0, 5), proc(11, 10, 500, 0, 6)},
        {proc(10, 1, 100, 0, 5), proc(11, 10, 520, 0, 6)},
        {proc(10, 1, 100, 520, 5)}},
       20},
      {"a daemon that left the tree keeps what it spent while seen",
       {{proc(10, 1, 100, 0, 5)},
        {proc(10, 1, 100, 0, 5), proc(11, 10, 10, 0, 1001), proc(12, 11, 5, 0, 1001)},
        {proc(10, 1, 100, 10, 5)}},
       15},
      {"a host replaced in the middle of the task: the new one counts from its start",
       {{proc(10, 1, 100, 0, 5)}, {proc(10, 1, 130, 0, 5)}, {proc(20, 1, 8, 0, 1002)}},
       38},
      {"a reused pid is another process",
       {{proc(10, 1, 100, 0, 5), proc(11, 10, 900, 0, 6)},
        {proc(10, 1, 100, 900, 5), proc(11, 10, 3, 0, 1001)}},
       3},
      {"no host at all", {{}, {}}, 0},
  };
  for (const auto& c : cases) {
    CostLedger ledger(kTaskStart);
    for (const auto& sample : c.samples) ledger.add(sample);
    EXPECT_EQ(ledger.cpu_ticks(), c.cpu) << c.what;
  }
}

TEST(CostLedger, MemoryIsTheTreesSumAndItsPeakIsKept) {
  CostLedger ledger(kTaskStart);
  ledger.add({proc(10, 1, 0, 0, 5, 100)});
  ledger.add({proc(10, 1, 0, 0, 5, 100), proc(11, 10, 0, 0, 1001, 300)});
  ledger.add({proc(10, 1, 0, 0, 5, 150)});
  EXPECT_EQ(ledger.rss_bytes(), 150u);
  EXPECT_EQ(ledger.peak_rss_bytes(), 400u);
}

TEST(SlotMeter, FailureTextAndLowMemoryCulprit) {
  EXPECT_EQ(slot_memory_exceeded_message(2ull << 30, static_cast<std::uint64_t>(2.1 * (1 << 30))),
            "task exceeded the slot memory limit of 2 GiB (reached 2.1 GiB)");
  // Just past the limit never reads as the limit itself.
  constexpr std::uint64_t kMiB = 1 << 20;
  EXPECT_EQ(slot_memory_exceeded_message(200 * kMiB, 200 * kMiB + 300 * 1024),
            "task exceeded the slot memory limit of 200 MiB (reached 200.3 MiB)");
  EXPECT_EQ(slot_memory_exceeded_message(200 * kMiB, 200 * kMiB + 4096),
            "task exceeded the slot memory limit of 200 MiB (reached 200.004 MiB)");
  EXPECT_EQ(slot_memory_exceeded_message(200 * kMiB, 200 * kMiB + 1),
            "task exceeded the slot memory limit of 200 MiB (reached 209715201 B)");

  const std::vector<TaskMemory> running{{"a", 0, 5}, {"b", 1, 9}, {"c", 2, 7}};
  struct Case {
    std::uint64_t available;
    std::vector<TaskMemory> running;
    std::optional<std::string> named;
  };
  const Case cases[] = {
      {10, running, std::nullopt},  // exactly 10 % left: not low yet
      {9, running, "b"},
      {0, running, "b"},
      {0, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto culprit = low_memory_culprit(MemInfo{100, c.available}, c.running);
    EXPECT_EQ(culprit ? std::optional(culprit->task_id) : std::nullopt, c.named) << c.available;
  }
}

// A real host whose child allocates past the limit: the meter kills both and
// reports what it reached; the board shows the slot's memory.
TEST(SlotMeter, KillsTheWholeTreePastTheLimit) {
  std::string script = testing::test_python() +
                       " -c 'import time; x = bytearray(b\"a\" * (96 << 20)); time.sleep(30)'"
                       " & wait";
  pid_t root = ::fork();
  if (root == 0) {
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto meter = std::make_shared<SlotMeter>(7, [root] { return root; }, 48ull << 20);
  std::atomic<std::uint64_t> reached{0};
  meter->begin("big", [&](std::uint64_t bytes) { reached = bytes; });
  testing::wait_until([&] { return reached.load() != 0; }, "the limit to be enforced");
  EXPECT_GT(reached.load(), 48ull << 20);
  int status = 0;
  ASSERT_EQ(::waitpid(root, &status, 0), root);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  TaskCost cost = meter->finish();
  EXPECT_GE(cost.peak_rss_bytes, 48ull << 20);
  auto board = SlotMemoryBoard::process().snapshot();
  ASSERT_GT(board.size(), 7u);
  EXPECT_TRUE(board[7].has_value());
}

// An allocation freed again between two samples still shows in the task's
// peak: the kernel keeps each process's own. (32 MiB is filled and freed in
// a few milliseconds, well inside the sampling period.)
TEST(SlotMeter, PeakCatchesAnAllocationBetweenSamples) {
  char dir_template[] = "/tmp/slot-meter-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  std::string code =
      "import os, time\n"
      "while not os.path.exists('" + dir + "/go'): time.sleep(0.01)\n"
      "x = b'a' * (32 << 20); del x\n"
      "open('" + dir + "/done', 'w').close()\n"
      "time.sleep(30)\n";
  pid_t host = ::fork();
  if (host == 0) {
    std::string python = testing::test_python();
    ::execl(python.c_str(), python.c_str(), "-c", code.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto meter = std::make_shared<SlotMeter>(3, [host] { return host; }, std::nullopt);
  meter->begin("spike", [](std::uint64_t) {});
  ::close(::open((dir + "/go").c_str(), O_CREAT | O_WRONLY, 0600));
  testing::wait_until([&] { return ::access((dir + "/done").c_str(), F_OK) == 0; },
                      "the allocation to be over");
  TaskCost cost = meter->finish();
  EXPECT_GE(cost.peak_rss_bytes, 32ull << 20);
  ::kill(host, SIGKILL);
  ::waitpid(host, nullptr, 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace drovar
