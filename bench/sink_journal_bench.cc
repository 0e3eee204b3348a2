// Durable journal-record writes per second against their floor: the same bytes
// written with one write and one fsync into a file opened for the purpose. The
// journal adds a temporary file, a rename and a directory fsync to each record;
// this shows what that costs on the disk under the sink directory. Then the
// same records folded into one segment (segment written durably, record files
// removed, directory fsynced), as a run does once per 4096 settled results.
//
//   build/bin/sink_journal_bench [N]     (default 200; TMPDIR picks the disk measured)
//
// Both loops run in the same process, interleaved in rounds, so disk noise hits both.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fs.h"
#include "sink/result_digest.h"
#include "sink/journal_segment.h"
#include "sink/result_journal.h"

using namespace drovar;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

DurableResultRecord sample_record(int i) {
  DurableResultRecord r;
  r.task_id = "task-" + std::to_string(i);
  r.run_id = "drovar-bench-" + r.task_id;
  r.attempt_id = "attempt-" + std::to_string(i);
  r.lease_epoch = 1;
  r.result.task_id = r.task_id;
  r.result.ok = true;
  r.result.value = OrderedJson{{"answer", i}, {"text", std::string(200, 'x')}};
  r.result.metrics = {{"loss", 0.25}};
  r.result.worker = "w0s0";
  r.result_digest = result_digest(r.result);
  r.status = JournalStatus::kCommitted;
  return r;
}

void raw_write_fsync(const fs::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::fsync(fd) != 0) {
    std::perror("raw write");
    std::exit(1);
  }
  ::close(fd);
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 200;
  if (n <= 0) n = 200;
  TempDir owned = TempDir::create("drovar-sink-bench-");
  const fs::path& base = owned.path();
  fs::path journal = create_journal_dir(base);
  fs::path raw_dir = base / "raw";
  fs::create_directories(raw_dir);

  const int kRounds = 5;
  double journal_s = 0, raw_s = 0;
  std::size_t bytes = 0;
  for (int round = 0; round < kRounds; ++round) {
    int per_round = std::max(1, n / kRounds);
    auto t = Clock::now();
    for (int i = 0; i < per_round; ++i)
      write_journal_record(journal, sample_record(round * per_round + i));
    journal_s += seconds_since(t);
    t = Clock::now();
    for (int i = 0; i < per_round; ++i) {
      auto r = sample_record(round * per_round + i);
      std::string text = to_pretty(r.to_json());
      bytes = text.size();
      raw_write_fsync(raw_dir / journal_file_name(r.task_id), text);
    }
    raw_s += seconds_since(t);
  }
  int total = std::max(1, n / kRounds) * kRounds;
  std::vector<FoldedRecord> settled;
  for (int i = 0; i < total; ++i) settled.push_back(folded_from(sample_record(i)));
  auto t = Clock::now();
  fold_records(journal, settled);
  double fold_s = seconds_since(t);
  std::printf("records: %d of %zu bytes, in %s\n", total, bytes, base.c_str());
  std::printf("journal record (tmp, fsync, rename, dir fsync): %8.0f writes/s\n",
              total / journal_s);
  std::printf("raw write + fsync of the same bytes:            %8.0f writes/s\n", total / raw_s);
  std::printf("journal cost over raw: x%.2f\n", journal_s / raw_s);
  std::printf("fold of all %d into one segment:             %8.0f records/s (%.1f ms)\n", total,
              total / fold_s, fold_s * 1000);
  return 0;
}
