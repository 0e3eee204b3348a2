// Reading result lines for the report from files and sink directories.
//
// `ResultCollector` takes result lines in the order they were written (several
// inputs one after the other) and keeps one compact entry per task id, the
// last line of an id winning. It keeps only what the page needs, never a
// task's value, so 100,000 results cost a few megabytes whatever they
// returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "report/latest_by_id.h"
#include "report/report_model.h"

namespace drovar {

class ResultCollector {
 public:
  // Reads one line of input `source` (its 1-based `line_number`). Blank
  // lines are ignored; a line that is not a result (not JSON, no "task_id",
  // a key twice) is counted and remembered as a note. `unterminated` marks a
  // last line without a line feed: when it does not read as a result, a
  // writer may still be appending it, and the note says so instead.
  void add_line(std::string_view line, std::string_view source, std::uint64_t line_number,
                bool unterminated = false);
  // A line over the reader's length limit, skipped unread.
  void add_overlong_line(std::string_view source, std::uint64_t line_number);
  void add_result(const TaskResult& result);

  // Tasks in order of their first appearance, each with its last result.
  const std::vector<ReportTask>& tasks() const { return tasks_.rows(); }
  std::uint64_t result_lines() const { return result_lines_; }
  // Human notes about what was skipped, for the page and for standard error.
  std::vector<std::string> notes() const;

 private:
  LatestById<ReportTask> tasks_;
  std::uint64_t result_lines_ = 0;
  std::uint64_t bad_lines_ = 0;
  std::string first_bad_;  // "source:line: reason" of the first bad line
  std::uint64_t overlong_lines_ = 0;
  std::vector<std::string> incomplete_tails_;
};


// Longest result line read; longer lines are skipped with a note. Results are
// capped well below this when they are written.
inline constexpr std::size_t kMaxReportLineBytes = 64u << 20;

// Calls `visit` for every line of `in` (without its line feed) with its
// 1-based number; a line over `max_line_bytes` is visited once as nothing and
// skipped unread, and a last line without a line feed is marked unterminated.
// Memory stays within one line of at most `max_line_bytes`.
using LineVisitor = std::function<void(std::optional<std::string_view> line,
                                       std::uint64_t number, bool unterminated)>;
void for_each_line(std::istream& in, std::size_t max_line_bytes, const LineVisitor& visit);

// Reads every line of `in` into `collector`, naming the input `source` in
// notes. Memory stays within one line of at most `max_line_bytes`, however
// large the input.
void read_result_lines(std::istream& in, const std::string& source, ResultCollector& collector,
                       std::size_t max_line_bytes = kMaxReportLineBytes);

// Reads each input in order: a directory is a sink directory (its
// failures.ndjson, then its ready.ndjson, so that a task rerun successfully
// after a failure shows as its success), anything else a file of result
// lines. Throws Error "read {path}: ..." for an input that cannot be read and
// "{dir} holds neither ready.ndjson nor failures.ndjson" for a directory
// without results files.
void read_report_inputs(const std::vector<std::filesystem::path>& inputs,
                        ResultCollector& collector);

}  // namespace drovar
