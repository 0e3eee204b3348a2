#include "base/status_line.h"

#include <unistd.h>

#include <cerrno>

namespace drovar {
namespace {

// Back to the start of the line and erase to its end.
constexpr std::string_view kClear = "\r\x1b[K";

}  // namespace

StatusLine& StatusLine::standard_error() {
  static StatusLine* line = new StatusLine(STDERR_FILENO);  // never destroyed: used until exit
  return *line;
}

void StatusLine::show(std::string_view text) {
  std::lock_guard lock(mu_);
  std::string bytes(kClear);
  bytes += text;
  write_all(bytes);
  shown_ = text.empty() ? std::string() : std::string(text);
}

void StatusLine::print(std::string_view text) {
  std::lock_guard lock(mu_);
  if (shown_.empty()) {
    write_all(text);
    return;
  }
  // One write for clear, text and redraw: the terminal never shows the text
  // glued to the status line, even for a moment.
  std::string bytes(kClear);
  bytes += text;
  if (!text.empty() && text.back() != '\n') bytes += '\n';
  bytes += shown_;
  write_all(bytes);
}

void StatusLine::finish(std::string_view text) {
  std::lock_guard lock(mu_);
  std::string bytes(kClear);
  bytes += text;
  bytes += '\n';
  write_all(bytes);
  shown_.clear();
}

void StatusLine::clear() {
  std::lock_guard lock(mu_);
  if (shown_.empty()) return;
  write_all(kClear);
  shown_.clear();
}

bool StatusLine::live() const {
  std::lock_guard lock(mu_);
  return !shown_.empty();
}

void StatusLine::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace drovar
