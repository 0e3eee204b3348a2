// The sink directory's two result streams, `ready.ndjson` and
// `failures.ndjson`: one compact TaskResult line each, each task id at most
// once per file, also across crashes and restarts.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/blocking_pool.h"
#include "sink/ledger.h"
#include "sink/result_sink.h"

namespace drovar {

class JsonlSink : public ResultSink {
 public:
  // Creates `dir` with its missing parents ("mkdir sink {dir}"), repairs a
  // stream whose last line a crash cut short (see repair_torn_tail), and learns
  // which task ids each stream already holds. Blocking: run it on `pool`.
  // Callers wrap a failure with "open jsonl sink". `pool` must outlive the sink.
  static std::shared_ptr<JsonlSink> open(const std::filesystem::path& dir, BlockingPool& pool);

  // Appends `result` as one line, unless the stream already holds its task id,
  // in which case nothing is written and the call succeeds. A failed append
  // leaves neither a partial line nor the id behind, so a retry writes the
  // line. The stream is not fsynced: the journal's record of the append, and
  // reconciliation against stream_ids(), make up for a line lost to power
  // failure.
  boost::asio::awaitable<void> append_ready(const TaskResult& result) override;
  boost::asio::awaitable<void> append_failure(const TaskResult& result) override;

  // The ids each stream holds: those found at open plus those appended since
  // (an append in progress counts). load_ledger(dir()) reads the files afresh.
  // Reconciliation compares committed results against these, to put back a
  // line that was dropped by a power loss after its append had returned.
  Ledger stream_ids() const;
  // Whether ready.ndjson (`ready`) or failures.ndjson holds a line of
  // `task_id`, as stream_ids() would say, without copying the sets.
  bool holds(bool ready, std::string_view task_id) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  struct Stream {
    std::filesystem::path path;
    mutable std::mutex mutex;  // guards `seen` only; never held across file I/O
    TaskIdSet seen;
  };

  JsonlSink(std::filesystem::path dir, BlockingPool& pool);
  boost::asio::awaitable<void> append(Stream& stream, const TaskResult& result);

  std::filesystem::path dir_;
  BlockingPool& pool_;
  Stream ready_;
  Stream failures_;
};

// Appends `line` and a newline to the file at `path` (created with 0666 before
// the umask), opening it for this one line. Should the file not end with a
// newline, one is written first; should the write fail, the file is cut back to
// its earlier length. Throws Error ("append {path}: ..."). Blocking.
void append_line(const std::filesystem::path& path, std::string_view line);

}  // namespace drovar
