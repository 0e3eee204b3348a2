#include "plan/result_stream.h"

#include <cerrno>

#include "base/error.h"

namespace drovar {
namespace {

// 0, or the errno of a failed write. One fwrite per line keeps a line whole
// even if another writer shares the stream.
int write_line(std::FILE* f, const std::string& line) {
  std::string buf = line;
  buf += '\n';
  errno = 0;
  bool written = std::fwrite(buf.data(), 1, buf.size(), f) == buf.size();
  if (std::fflush(f) != 0 || !written) return errno != 0 ? errno : EIO;
  return 0;
}

// A result as one line. A value holding text that is not valid UTF-8 cannot
// be written as it stands; replacing the bad bytes keeps the result.
std::string result_line(const TaskResult& result) {
  OrderedJson json = result.to_json();
  try {
    return to_compact(json);
  } catch (const Error&) {
    return json.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  }
}

}  // namespace

ResultStreamWriter::ResultStreamWriter(ResultsMode mode, std::FILE* out, std::FILE* err)
    : mode_(mode), out_(out), err_(err) {}

void ResultStreamWriter::write(const TaskResult& result) {
  if (mode_ == ResultsMode::kQuiet) return;
  if (mode_ == ResultsMode::kSummary && result.ok) return;
  std::string line = result_line(result);
  std::function<void()> failed;
  {
    std::lock_guard lock(mu_);
    if (mode_ != ResultsMode::kNdjson) {
      failed_lines_.push_back(std::move(line));
      return;
    }
    if (write_out(line)) failed = on_failure_;
  }
  // Outside the lock: stopping the run may lead straight back to write().
  if (failed) failed();
}

void ResultStreamWriter::finish(const OrderedJson& summary) {
  if (mode_ != ResultsMode::kSummary) return;
  std::lock_guard lock(mu_);
  // The run is over: a failed summary line shows in failure() alone.
  try {
    write_out(to_compact(summary));
  } catch (const Error&) {
    // The summary holds only counts and identifiers we produced; nothing to drop.
  }
  // Standard error is for people; a failure there changes nothing.
  for (const auto& line : failed_lines_) (void)write_line(err_, line);
  failed_lines_.clear();
}

void ResultStreamWriter::on_failure(std::function<void()> callback) {
  std::lock_guard lock(mu_);
  on_failure_ = std::move(callback);
}

int ResultStreamWriter::failure() const { return failure_.load(); }

bool ResultStreamWriter::write_out(const std::string& line) {
  if (failure_.load() != 0) return false;
  int error = write_line(out_, line);
  if (error == 0) return false;
  failure_.store(error);
  return true;
}

}  // namespace drovar
