// Reading result lines for the report from files and sink directories.
#pragma once

#include <cstddef>
#include <filesystem>
#include <istream>
#include <string>
#include <vector>

#include "report/report_model.h"

namespace drovar {

// Longest result line read; longer lines are skipped with a note. Results are
// capped well below this when they are written.
inline constexpr std::size_t kMaxReportLineBytes = 64u << 20;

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
