// The result stream on standard output, in one of three modes.
#pragma once

#include <cstdio>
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
  // flushed at once, so a consumer sees results in completion order. A result
  // that cannot be written as JSON is left out.
  void write(const TaskResult& result);

  // Ends the stream. In summary mode writes `summary` as one compact line on
  // `out`, then the kept not-ok results on `err`; otherwise does nothing.
  void finish(const OrderedJson& summary);

 private:
  ResultsMode mode_;
  std::FILE* out_;
  std::FILE* err_;
  std::mutex mu_;
  std::vector<std::string> failed_lines_;  // summary mode only
};

}  // namespace drovar
