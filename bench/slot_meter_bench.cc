// The cost of one slot-meter sample: reading the process tree of a plan host
// from /proc (a plain interpreter, then one with four children), in
// microseconds per reading, and the share of one core that sampling every
// kSamplePeriod takes per running slot; then the fixed work of one task on a
// plain host (begin and finish: two readings, resetting and reading the
// kernel's peaks).
//
//   build/bin/slot_meter_bench [PYTHON]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "executor/proc_tree.h"
#include "executor/slot_meter.h"

namespace {

pid_t start(const std::string& python, const std::string& code) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(python.c_str(), python.c_str(), "-c", code.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

void measure(const char* what, pid_t root, std::size_t expected) {
  // Wait for the tree to be whole before timing it.
  for (int i = 0; i < 500 && drovar::read_process_tree(root).size() < expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  constexpr int kReadings = 2000;
  std::size_t seen = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kReadings; ++i) seen += drovar::read_process_tree(root).size();
  double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
              kReadings;
  double share = us / (std::chrono::duration<double, std::micro>(drovar::kSamplePeriod).count());
  std::printf("%-34s %zu processes: %.1f us per reading, %.3f%% of a core per slot at %lld ms\n",
              what, seen / kReadings, us, share * 100,
              static_cast<long long>(drovar::kSamplePeriod.count()));
}

}  // namespace

int main(int argc, char** argv) {
  std::string python = argc > 1 ? argv[1] : "/usr/bin/python3";
  pid_t plain = start(python, "import time; time.sleep(60)");
  measure("plain plan host:", plain, 1);
  {
    auto meter = std::make_shared<drovar::SlotMeter>(0, [plain] { return plain; }, std::nullopt);
    constexpr int kTasks = 1000;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kTasks; ++i) {
      meter->begin("t", [](std::uint64_t) {});
      meter->finish();
    }
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
                kTasks;
    std::printf("begin + finish of one task, plain host: %.1f us\n", us);
  }
  ::kill(plain, SIGKILL);
  ::waitpid(plain, nullptr, 0);

  pid_t busy = start(python,
                     "import subprocess, time\n"
                     "kids = [subprocess.Popen(['sleep', '60']) for _ in range(4)]\n"
                     "time.sleep(60)\n");
  measure("plan host with four children:", busy, 5);
  drovar::kill_process_tree(busy);
  ::waitpid(busy, nullptr, 0);
  return 0;
}
