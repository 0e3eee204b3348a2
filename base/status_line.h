// Standard error shared between whole lines and one live status line.
//
// On a terminal a progress display keeps one line at the bottom, redrawn in
// place. Every other writer of standard error (log lines, "[obs]" lines)
// goes through `print`, which clears the status line, writes its text and
// draws the status line again below it, so the two never run into each
// other. Without a live status line `print` is a plain write.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace drovar {

class StatusLine {
 public:
  // The one instance writing to standard error (descriptor 2).
  static StatusLine& standard_error();

  explicit StatusLine(int fd) : fd_(fd) {}
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // Shows `text` (one line, no line feed) as the live status line, replacing
  // the one shown before.
  void show(std::string_view text);
  // Writes `text`, whole lines ending in a line feed, above the status line.
  void print(std::string_view text);
  // Leaves the status line on screen as `text`, ends it with a line feed and
  // shows no status line from then on.
  void finish(std::string_view text);
  // Removes the status line from the screen without a trace.
  void clear();

  bool live() const;

 private:
  // Writes everything, retrying short writes and interruptions; errors are
  // dropped: standard error has nowhere to report its own failure.
  void write_all(std::string_view bytes);

  const int fd_;
  mutable std::mutex mu_;
  std::string shown_;  // empty when no status line is on screen
};

}  // namespace drovar
