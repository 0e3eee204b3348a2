#include "report/report_input.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>

#include "base/error.h"

namespace drovar {
namespace {

constexpr std::size_t kChunkBytes = 1 << 20;

void read_file_input(const std::filesystem::path& path, ResultCollector& collector) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw os_error("read " + path.string(), errno);
  read_result_lines(in, path.string(), collector);
  if (in.bad()) throw os_error("read " + path.string(), errno);
}

}  // namespace

void ResultCollector::add_line(std::string_view line, std::string_view source,
                               std::uint64_t line_number, bool unterminated) {
  if (first_line(line).empty()) return;
  TaskResult result;
  try {
    result = TaskResult::from_json_text(line);
  } catch (const std::exception& e) {
    if (unterminated) {
      incomplete_tails_.emplace_back(source);
    } else if (bad_lines_++ + overlong_lines_ == 0) {
      first_bad_ = std::string(source) + ":" + std::to_string(line_number) + ": " +
                   cut_utf8(first_line(e.what()), 200);
    }
    return;
  }
  ++result_lines_;
  add_result(result);
}

void ResultCollector::add_overlong_line(std::string_view source, std::uint64_t line_number) {
  if (overlong_lines_++ + bad_lines_ == 0) {
    first_bad_ = std::string(source) + ":" + std::to_string(line_number) + ": line too long";
  }
}

void ResultCollector::add_result(const TaskResult& result) {
  ReportTask task;
  task.id = result.task_id;
  task.worker = result.worker.value_or("");
  task.outcome = outcome_of(result);
  task.error_kind = result.error_kind;
  if (result.error) task.error = cut_utf8(*result.error, kMaxErrorBytes);
  task.started_at = result.started_at;
  task.finished_at = result.finished_at;
  task.metrics = result.metrics;
  task.artifact_count = result.artifacts.size();
  tasks_.put(std::move(task));
}

std::vector<std::string> ResultCollector::notes() const {
  std::vector<std::string> notes;
  std::uint64_t skipped = bad_lines_ + overlong_lines_;
  if (skipped > 0) {
    notes.push_back("skipped " + std::to_string(skipped) + " line(s) that are not results (first: " +
                    first_bad_ + ")");
  }
  for (const auto& source : incomplete_tails_) {
    notes.push_back("the last line of " + source +
                    " is incomplete (still being written?) and was left out");
  }
  return notes;
}

void for_each_line(std::istream& in, std::size_t max_line_bytes, const LineVisitor& visit) {
  std::string chunk(kChunkBytes, '\0');
  std::string line;
  std::uint64_t number = 1;
  bool skipping = false;  // inside a line already known to be too long
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    std::string_view data(chunk.data(), static_cast<std::size_t>(in.gcount()));
    while (!data.empty()) {
      std::size_t nl = data.find('\n');
      std::string_view piece = data.substr(0, nl);
      if (!skipping) {
        if (line.size() + piece.size() > max_line_bytes) {
          visit(std::nullopt, number, false);
          line.clear();
          skipping = true;
        } else {
          line.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      if (!skipping) visit(std::string_view(line), number, false);
      line.clear();
      skipping = false;
      ++number;
      data.remove_prefix(nl + 1);
    }
  }
  if (!skipping && !line.empty()) visit(std::string_view(line), number, /*unterminated=*/true);
}

void read_result_lines(std::istream& in, const std::string& source, ResultCollector& collector,
                       std::size_t max_line_bytes) {
  for_each_line(in, max_line_bytes,
                [&](std::optional<std::string_view> line, std::uint64_t number, bool unterminated) {
                  if (!line) {
                    collector.add_overlong_line(source, number);
                  } else {
                    collector.add_line(*line, source, number, unterminated);
                  }
                });
}

void read_report_inputs(const std::vector<std::filesystem::path>& inputs,
                        ResultCollector& collector) {
  for (const auto& input : inputs) {
    std::error_code ec;
    if (!std::filesystem::is_directory(input, ec)) {
      read_file_input(input, collector);
      continue;
    }
    bool any = false;
    for (const char* name : {"failures.ndjson", "ready.ndjson"}) {
      std::filesystem::path file = input / name;
      if (!std::filesystem::exists(file, ec)) continue;
      any = true;
      read_file_input(file, collector);
    }
    if (!any) throw Error(input.string() + " holds neither ready.ndjson nor failures.ndjson");
  }
}

}  // namespace drovar
