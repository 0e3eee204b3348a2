// The result stream on standard output, in one of three modes.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "plan/results_mode.h"
#include "plan/task.h"

namespace drovar {

class ResultStreamWriter {
 public:
  // `out` is standard output and `err` standard error in production.
  ResultStreamWriter(ResultsMode mode, std::FILE* out = stdout, std::FILE* err = stderr);

  // Records one result of this run. In ndjson mode the line is written and
  // flushed at once, so a consumer sees results in completion order. Text
  // that is not valid UTF-8 is replaced rather than the result dropped.
  void write(const TaskResult& result);

  // Ends the stream. In summary mode writes `summary` as one compact line on
  // `out`, then the kept not-ok results on `err`; otherwise does nothing.
  void finish(const OrderedJson& summary);

  // Called once, from the writing thread, when a write to `out` first fails
  // (a closed pipe, a full disk, a closed descriptor): results can no longer
  // reach their reader, so the run should stop. Later results are not written.
  void on_failure(std::function<void()> callback);

  // The errno of the first failed write to `out`, or 0.
  int failure() const;

 private:
  // Writes one line to `out_` and flushes it; true when this write is the
  // first to fail (later writes are skipped). Called with `mu_` held.
  bool write_out(const std::string& line);

  ResultsMode mode_;
  std::FILE* out_;
  std::FILE* err_;
  std::mutex mu_;
  std::vector<std::string> failed_lines_;  // summary mode only
  std::function<void()> on_failure_;
  std::atomic<int> failure_{0};
};

}  // namespace drovar
