#include "observe/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "base/resource_usage.h"

namespace drovar {
namespace {

constexpr std::string_view kPrefix = "[progress] ";
constexpr std::string_view kSeparator = " · ";

// Cuts `text` to `columns` characters, counting UTF-8 sequences as one.
std::string cut_columns(std::string text, std::size_t columns) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen++ == columns) {
      text.resize(i);
      break;
    }
  }
  return text;
}

std::string rate_text(double rate) {
  char buf[32];
  std::snprintf(buf, sizeof buf, rate < 10 ? "%.1f/s" : "%.0f/s", rate);
  return buf;
}

}  // namespace

void RateWindow::add(double now, std::uint64_t done) {
  samples_.emplace_back(now, done);
  // Keep one sample at or before the window's start, so the rate always
  // spans the whole window once the run is that old.
  while (samples_.size() > 2 && samples_[1].first <= now - window_) samples_.pop_front();
}

std::optional<double> RateWindow::rate() const {
  if (samples_.size() < 2) return std::nullopt;
  const auto& [t0, d0] = samples_.front();
  const auto& [t1, d1] = samples_.back();
  if (t1 - t0 < 0.5) return std::nullopt;
  return static_cast<double>(d1 - d0) / (t1 - t0);
}

std::string format_duration(double seconds) {
  auto s = static_cast<std::uint64_t>(std::llround(std::max(0.0, seconds)));
  char buf[48];
  if (s < 60) {
    std::snprintf(buf, sizeof buf, "%llus", static_cast<unsigned long long>(s));
  } else if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%llum%02llus", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lluh%02llum", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60));
  }
  return buf;
}

std::string format_progress(const ProgressView& view, std::size_t max_columns) {
  const ProgressCounts& c = view.counts;
  std::string line(kPrefix);
  if (view.final && !c.plan_ended) {
    // Stopped (Ctrl-C, an error) before the plan ended: its total is unknown.
    line += std::to_string(c.done()) + " done, plan stopped early";
  } else {
    line += std::to_string(c.done()) + " of " + (c.plan_ended ? "" : "≥ ") +
            std::to_string(c.started) + " done";
  }
  if (c.plan_ended && c.started > 0 && !view.final) {
    line += " (" + std::to_string(c.done() * 100 / c.started) + "%)";
  }
  line += std::string(kSeparator) + "ok " + std::to_string(c.ok);
  line += std::string(kSeparator) + "failed " + std::to_string(c.failed);
  line += std::string(kSeparator) + "cancelled " + std::to_string(c.cancelled);
  line += std::string(kSeparator) + "in flight " + std::to_string(c.in_flight());
  if (view.final) {
    // The whole run's average: the last few seconds say little about it.
    if (view.elapsed > 0) {
      line += std::string(kSeparator) + rate_text(static_cast<double>(c.done()) / view.elapsed);
    }
    line += std::string(kSeparator) + "took " + format_duration(view.elapsed);
  } else {
    line += std::string(kSeparator) + (view.rate ? rate_text(*view.rate) : "–/s");
    if (c.plan_ended) {
      std::uint64_t left = c.started - std::min(c.started, c.done());
      line += std::string(kSeparator) + "ETA ";
      if (left == 0) {
        line += "0s";
      } else if (view.rate && *view.rate > 0) {
        line += format_duration(static_cast<double>(left) / *view.rate);
      } else {
        line += "?";
      }
    }
    if (!view.slot_memory.empty()) {
      std::uint64_t sum = 0, largest = 0;
      for (std::uint64_t rss : view.slot_memory) {
        sum += rss;
        largest = std::max(largest, rss);
      }
      line += std::string(kSeparator) + "slots " + format_byte_size(sum) + ", max " +
              format_byte_size(largest);
    }
  }
  return max_columns == 0 ? line : cut_columns(std::move(line), max_columns);
}

std::shared_ptr<Progress> Progress::start_on_stderr(
    std::function<std::vector<std::optional<std::uint64_t>>()> slot_memory) {
  Options options;
  options.slot_memory = std::move(slot_memory);
  options.terminal = ::isatty(STDERR_FILENO) == 1;
  return std::make_shared<Progress>(options);
}

Progress::Progress(Options options)
    : options_(options),
      out_(options.out ? *options.out : StatusLine::standard_error()),
      started_at_(std::chrono::steady_clock::now()) {
  rate_.add(0.0, 0);
  if (options_.terminal) draw(false);
  thread_ = std::thread([this] { loop(); });
}

Progress::~Progress() { finish(); }

void Progress::task_started() {
  std::lock_guard lock(mu_);
  ++counts_.started;
}

void Progress::task_finished(bool ok, bool cancelled) {
  std::lock_guard lock(mu_);
  if (cancelled) {
    ++counts_.cancelled;
  } else if (ok) {
    ++counts_.ok;
  } else {
    ++counts_.failed;
  }
}

void Progress::plan_ended() {
  std::lock_guard lock(mu_);
  counts_.plan_ended = true;
}

ProgressCounts Progress::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

void Progress::finish() {
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  draw(true);
}

void Progress::loop() {
  auto period = options_.terminal ? options_.redraw_every : options_.plain_every;
  std::unique_lock lock(mu_);
  while (!wake_.wait_for(lock, period, [this] { return finished_; })) {
    lock.unlock();
    draw(false);
    lock.lock();
  }
}

double Progress::now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at_).count();
}

std::size_t Progress::columns() const {
  struct winsize size {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    // One column short of the edge: a line that fills the last column makes
    // some terminals wrap as soon as the next character comes.
    return size.ws_col > 1 ? size.ws_col - 1u : 1u;
  }
  return options_.columns_fallback;
}

void Progress::draw(bool final) {
  ProgressView view;
  {
    std::lock_guard lock(mu_);
    view.elapsed = now();
    rate_.add(view.elapsed, counts_.done());
    view.counts = counts_;
    view.rate = rate_.rate();
  }
  view.final = final;
  if (options_.slot_memory && !final) {
    for (const auto& rss : options_.slot_memory()) {
      if (rss) view.slot_memory.push_back(*rss);
    }
  }
  if (!options_.terminal) {
    out_.print(format_progress(view) + "\n");
  } else if (final) {
    out_.finish(format_progress(view, columns()));
  } else {
    out_.show(format_progress(view, columns()));
  }
}

}  // namespace drovar
