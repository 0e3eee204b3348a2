#include "plan/result_stream.h"

#include <cerrno>

#include "base/error.h"

namespace drovar {
namespace {

// 0, or the errno of a failed write. One fwrite per batch of whole lines
// keeps every line whole even if another writer shares the stream.
int write_text(std::FILE* f, const std::string& text) {
  errno = 0;
  bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fflush(f) != 0 || !written) return errno != 0 ? errno : EIO;
  return 0;
}

// A result as one line. A value holding text that is not valid UTF-8 cannot
// be written as it stands; replacing the bad bytes keeps the result.
std::string result_line(const TaskResult& result) {
  try {
    return compact_text(result);
  } catch (const Error&) {
    return result.to_json().dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  }
}

}  // namespace

ResultStreamWriter::ResultStreamWriter(ResultsMode mode, std::FILE* out, std::FILE* err)
    : mode_(mode), out_(out), err_(err) {
  if (mode_ == ResultsMode::kNdjson) thread_ = std::thread([this] { drain_loop(); });
}

ResultStreamWriter::~ResultStreamWriter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ResultStreamWriter::write(const TaskResult& result) {
  if (mode_ == ResultsMode::kQuiet) return;
  if (mode_ == ResultsMode::kSummary && result.ok) return;
  std::string line = result_line(result);
  std::lock_guard lock(mu_);
  if (mode_ != ResultsMode::kNdjson) {
    failed_lines_.push_back(std::move(line));
    return;
  }
  if (failure_.load() != 0) return;
  queued_ += line;
  queued_ += '\n';
  changed_.notify_all();
}

void ResultStreamWriter::drain_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
    if (queued_.empty()) return;  // stopping, and everything is written
    std::string batch;
    batch.swap(queued_);
    writing_ = true;
    lock.unlock();
    bool first_failure = write_out(batch);
    lock.lock();
    std::function<void()> failed = first_failure ? on_failure_ : nullptr;
    lock.unlock();
    // Outside the lock: stopping the run may lead straight back to write().
    if (failed) failed();
    lock.lock();
    writing_ = false;
    changed_.notify_all();
  }
}

void ResultStreamWriter::flush() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return !writing_ && (queued_.empty() || failure_.load() != 0); });
  if (failure_.load() != 0) queued_.clear();
}

void ResultStreamWriter::finish(const OrderedJson& summary) {
  flush();
  if (mode_ != ResultsMode::kSummary) return;
  std::lock_guard lock(mu_);
  // The run is over: a failed summary line shows in failure() alone.
  try {
    write_out(to_compact(summary) + '\n');
  } catch (const Error&) {
    // The summary holds only counts and identifiers we produced; nothing to drop.
  }
  // Standard error is for people; a failure there changes nothing.
  for (const auto& line : failed_lines_) (void)write_text(err_, line + '\n');
  failed_lines_.clear();
}

void ResultStreamWriter::on_failure(std::function<void()> callback) {
  std::lock_guard lock(mu_);
  on_failure_ = std::move(callback);
}

int ResultStreamWriter::failure() const { return failure_.load(); }

bool ResultStreamWriter::write_out(const std::string& text) {
  if (failure_.load() != 0) return false;
  int error = write_text(out_, text);
  if (error == 0) return false;
  failure_.store(error);
  return true;
}

}  // namespace drovar
