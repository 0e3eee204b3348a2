// The result stream on standard output, in one of three modes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "plan/results_mode.h"
#include "plan/task.h"

namespace drovar {

// In ndjson mode the lines are written by a thread of the writer's own: a
// reader that is slow to drain a pipe (or a terminal, or a full disk) must
// never hold up the runtime threads that carry every slot's traffic. Lines
// keep their order of arrival; whatever arrived while a write was under way
// goes out in the next single write.
class ResultStreamWriter {
 public:
  // `out` is standard output and `err` standard error in production.
  ResultStreamWriter(ResultsMode mode, std::FILE* out = stdout, std::FILE* err = stderr);
  // Writes what is still queued, then stops the writing thread.
  ~ResultStreamWriter();
  ResultStreamWriter(const ResultStreamWriter&) = delete;
  ResultStreamWriter& operator=(const ResultStreamWriter&) = delete;

  // Records one result of this run. In ndjson mode the line is queued at once
  // and written and flushed without delay, so a consumer sees results in
  // completion order. Text that is not valid UTF-8 is replaced rather than
  // the result dropped. Never waits on `out`.
  void write(const TaskResult& result);

  // Waits until every line recorded so far has been written (or the stream
  // has failed).
  void flush();

  // Ends the stream: flushes, then in summary mode writes `summary` as one
  // compact line on `out`, then the kept not-ok results on `err`.
  void finish(const OrderedJson& summary);

  // Called once, from the writing thread, when a write to `out` first fails
  // (a closed pipe, a full disk, a closed descriptor): results can no longer
  // reach their reader, so the run should stop. Later results are not written.
  void on_failure(std::function<void()> callback);

  // The errno of the first failed write to `out`, or 0.
  int failure() const;

 private:
  // The writing thread: takes every queued line at once and writes them.
  void drain_loop();
  // Writes `text` (whole lines) to `out_` and flushes it; true when this write
  // is the first to fail (later writes are skipped).
  bool write_out(const std::string& text);

  ResultsMode mode_;
  std::FILE* out_;
  std::FILE* err_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string queued_;                     // ndjson lines not yet taken by the thread
  bool writing_ = false;                   // the thread holds lines it has not written yet
  bool stopping_ = false;
  std::vector<std::string> failed_lines_;  // summary mode only
  std::function<void()> on_failure_;
  std::atomic<int> failure_{0};
  std::thread thread_;                     // ndjson mode only; last, so it starts last
};

}  // namespace drovar
