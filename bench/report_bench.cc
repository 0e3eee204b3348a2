// The time `drovar report` takes for a large job against the time of reading
// its result lines twice. Reading (parsing every line into a result) is the
// floor: the page must cost well under one more read on top of it.
//
//   build/bin/report_bench [N]     (default 100000 results; TMPDIR picks the disk)
//
// The input is a result stream like a real run's: values of a few hundred
// bytes, metrics, 16 slots, one task in twenty failing with one of a few
// errors, and tracebacks on the failures.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "report/report_command.h"
#include "report/report_input.h"
#include "report/report_model.h"

using namespace drovar;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string sample_line(int i) {
  TaskResult r;
  r.task_id = "task-" + std::to_string(i);
  r.run_id = "drovar-bench-" + r.task_id;
  r.attempt_id = "attempt-" + std::to_string(i);
  r.lease_epoch = 1;
  r.worker = "w" + std::to_string(i % 4) + "s" + std::to_string(i / 4 % 4);
  double start = 1.7e9 + i * 0.01;
  r.started_at = start;
  r.finished_at = start + 0.1 + (i % 97) * 0.003;
  if (i % 20 == 7) {
    r.error = "ValueError: sample " + std::to_string(i % 3) + " went wrong";
    r.traceback = "Traceback (most recent call last):\n" + std::string(400, 't');
    r.error_kind = ErrorKind::kExecute;
  } else {
    r.ok = true;
    r.value = OrderedJson{{"answer", i}, {"text", std::string(200, 'x')}};
    r.metrics = {{"loss", 0.25 + i % 7}, {"tokens", 100.0 + i % 13}};
  }
  return to_compact(r.to_json());
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double read_once(const fs::path& input) {
  auto start = Clock::now();
  ResultCollector collector;
  std::ifstream in(input, std::ios::binary);
  read_result_lines(in, input.string(), collector);
  if (collector.tasks().empty()) std::abort();
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  TempDir dir = TempDir::create("tressel-drovar-report-bench-");
  fs::path input = dir.path() / "results.ndjson";
  {
    std::ofstream out(input, std::ios::binary);
    for (int i = 0; i < n; ++i) out << sample_line(i) << '\n';
  }
  std::printf("input: %d results, %.1f MB\n", n, static_cast<double>(fs::file_size(input)) / 1e6);

  // Rounds interleave both measurements so a noisy neighbour hits both; the
  // best round of each is reported.
  constexpr int kRounds = 3;
  std::vector<double> reads, reports;
  int saved_err = ::dup(STDERR_FILENO);
  int null = ::open("/dev/null", O_WRONLY);
  for (int round = 0; round < kRounds; ++round) {
    reads.push_back(read_once(input) + read_once(input));
    auto start = Clock::now();
    // The command's own lines on stderr are not part of the figure.
    ::dup2(null, STDERR_FILENO);
    report_command(ReportSettings{{input}, dir.path() / "report.html", std::nullopt});
    ::dup2(saved_err, STDERR_FILENO);
    reports.push_back(seconds_since(start));
  }
  double read_twice = *std::min_element(reads.begin(), reads.end());
  double report = *std::min_element(reports.begin(), reports.end());
  std::printf("read twice:   %.3f s\n", read_twice);
  std::printf("report:       %.3f s  (%.0f%% of reading twice; page %.1f MB)\n", report,
              100.0 * report / read_twice,
              static_cast<double>(fs::file_size(dir.path() / "report.html")) / 1e6);
  return 0;
}
