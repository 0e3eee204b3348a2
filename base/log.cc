#include "base/log.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/status_line.h"

namespace drovar::log {
namespace {

std::optional<Level> parse_level(std::string_view s) {
  if (s == "trace") return Level::kTrace;
  if (s == "debug") return Level::kDebug;
  if (s == "info") return Level::kInfo;
  if (s == "warn" || s == "warning") return Level::kWarn;
  if (s == "error") return Level::kError;
  if (s == "off") return Level::kOff;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool target_matches(std::string_view directive, std::string_view target) {
  if (target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// Log lines go through the shared standard-error status line, so a live
// progress line is cleared before each log line and drawn again after it.
class StatusLineSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    StatusLine::standard_error().print(std::string_view(formatted.data(), formatted.size()));
  }
  void flush_() override {}
};

struct Installed {
  Filter filter;
  std::shared_ptr<spdlog::logger> logger;
};

std::atomic<const Installed*> g_installed{nullptr};

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::kTrace: return spdlog::level::trace;
    case Level::kDebug: return spdlog::level::debug;
    case Level::kInfo: return spdlog::level::info;
    case Level::kWarn: return spdlog::level::warn;
    case Level::kError: return spdlog::level::err;
    case Level::kOff: return spdlog::level::off;
  }
  return spdlog::level::off;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(part);
      if (!level) return std::nullopt;
      f.directives_.push_back({"", *level});
      continue;
    }
    auto target = trim(part.substr(0, eq));
    auto level = parse_level(trim(part.substr(eq + 1)));
    if (target.empty() || !level) return std::nullopt;
    f.directives_.push_back({std::string(target), *level});
  }
  if (f.directives_.empty()) return std::nullopt;
  return f;
}

Filter Filter::default_for(bool verbose) {
  std::string level = verbose ? "info" : "warn";
  return *parse("tressel_drovar=" + level + "," + kMeshTarget + "=" + level + "," + level);
}

Level Filter::level_for(std::string_view target) const {
  // Without a bare default, targets no directive names stay quiet except for errors.
  Level best = Level::kError;
  std::size_t best_len = 0;
  bool matched = false;
  for (const auto& d : directives_) {
    if (d.target.empty()) {
      if (!matched) best = d.level;
      continue;
    }
    if (target_matches(d.target, target) && (!matched || d.target.size() >= best_len)) {
      best = d.level;
      best_len = d.target.size();
      matched = true;
    }
  }
  return best;
}

Field::Field(std::string_view k, double v) : key(k), value(fmt::format("{}", v)) {}

void init_logging(bool verbose) {
  static std::once_flag once;
  std::call_once(once, [verbose] {
    auto installed = std::make_unique<Installed>(Installed{Filter::default_for(verbose), nullptr});
    if (const char* env = std::getenv(kFilterVariable)) {
      if (auto parsed = Filter::parse(env)) installed->filter = *parsed;
    }
    try {
      auto sink = std::make_shared<StatusLineSink>();
      installed->logger = std::make_shared<spdlog::logger>("drovar", sink);
      installed->logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v",
                                     spdlog::pattern_time_type::utc);
      installed->logger->set_level(spdlog::level::trace);
    } catch (const std::exception&) {
      return;  // Logging is a convenience: the command runs without it.
    }
    g_installed.store(installed.release(), std::memory_order_release);
  });
}

std::function<void(std::exception_ptr)> log_escaped(const Target& target, const char* what) {
  return [&target, what](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (...) {
      target.error(what, {{"error", current_error().render()}});
    }
  };
}

bool Target::enabled(Level level) const {
  const Installed* in = g_installed.load(std::memory_order_acquire);
  return in != nullptr && level != Level::kOff && level >= in->filter.level_for(name_);
}

void Target::emit(Level level, std::string_view message,
                  std::initializer_list<Field> fields) const {
  if (!enabled(level)) return;
  std::string line = fmt::format("{}: {}", name_, message);
  for (const auto& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    line += f.value;
  }
  g_installed.load(std::memory_order_acquire)->logger->log(to_spdlog(level), line);
}

}  // namespace drovar::log
