#include "plan/result_stream.h"

#include "base/error.h"

namespace drovar {
namespace {

void write_line(std::FILE* f, const std::string& line) {
  // One fwrite per line keeps a line whole even if another writer shares the stream.
  std::string buf = line;
  buf += '\n';
  std::fwrite(buf.data(), 1, buf.size(), f);
  std::fflush(f);
}

}  // namespace

ResultStreamWriter::ResultStreamWriter(ResultsMode mode, std::FILE* out, std::FILE* err)
    : mode_(mode), out_(out), err_(err) {}

void ResultStreamWriter::write(const TaskResult& result) {
  if (mode_ == ResultsMode::kQuiet) return;
  if (mode_ == ResultsMode::kSummary && result.ok) return;
  std::string line;
  try {
    line = to_compact(result.to_json());
  } catch (const Error&) {
    return;  // Not representable as JSON (invalid UTF-8): it stays out of the stream.
  }
  std::lock_guard lock(mu_);
  if (mode_ == ResultsMode::kNdjson) {
    write_line(out_, line);
  } else {
    failed_lines_.push_back(std::move(line));
  }
}

void ResultStreamWriter::finish(const OrderedJson& summary) {
  if (mode_ != ResultsMode::kSummary) return;
  std::lock_guard lock(mu_);
  try {
    write_line(out_, to_compact(summary));
  } catch (const Error&) {
    // The summary holds only counts and identifiers we produced; nothing to drop.
  }
  for (const auto& line : failed_lines_) write_line(err_, line);
  failed_lines_.clear();
}

}  // namespace drovar
