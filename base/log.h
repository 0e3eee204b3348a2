// Structured logging with named targets.
//
// Every event has a target (the module path that emits it, such as
// "tressel_drovar::driver"), a level, a message and named fields. The filter is
// a comma-separated list of `target=level` directives plus an optional bare
// default level; the most specific directive whose target is a prefix of the
// event's target (at a "::" boundary) decides. Events go to standard error, one
// line each. Until `init_logging` runs nothing is written.
#pragma once

#include <concepts>
#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovar::log {

enum class Level { kTrace, kDebug, kInfo, kWarn, kError, kOff };

// The environment variable that overrides the default filter.
inline constexpr const char* kFilterVariable = "TRESSEL_LOG";
// The target of the actor mesh's own events.
inline constexpr const char* kMeshTarget = "drovar_mesh";

class Filter {
 public:
  // Parses "target=level,…,level". Returns nothing when any directive is not
  // understood, so a mistyped variable falls back to the default filter.
  static std::optional<Filter> parse(std::string_view text);
  // "tressel_drovar=warn,drovar_mesh=warn,warn", or info throughout when verbose.
  static Filter default_for(bool verbose);

  Level level_for(std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty for the default
    Level level;
  };
  std::vector<Directive> directives_;
};

struct Field {
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v) {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  Field(std::string_view k, double v);
  template <std::integral T>
  Field(std::string_view k, T v) : key(k), value(std::to_string(v)) {}

  std::string_view key;
  std::string value;
};

// Installs the standard-error writer with the filter from TRESSEL_LOG when it is
// set and valid, else the default filter. Only the first call has an effect.
void init_logging(bool verbose);

// A named source of events, usually one static per module.
class Target {
 public:
  explicit constexpr Target(const char* name) : name_(name) {}

  bool enabled(Level level) const;
  void emit(Level level, std::string_view message, std::initializer_list<Field> fields = {}) const;

  void error(std::string_view m, std::initializer_list<Field> f = {}) const {
    emit(Level::kError, m, f);
  }
  void warn(std::string_view m, std::initializer_list<Field> f = {}) const {
    emit(Level::kWarn, m, f);
  }
  void info(std::string_view m, std::initializer_list<Field> f = {}) const {
    emit(Level::kInfo, m, f);
  }
  void debug(std::string_view m, std::initializer_list<Field> f = {}) const {
    emit(Level::kDebug, m, f);
  }

  const char* name() const { return name_; }

 private:
  const char* name_;
};

// A completion handler for a detached coroutine: an exception that escaped
// it is logged at error level as `what`, with its error chain, not lost.
std::function<void(std::exception_ptr)> log_escaped(const Target& target, const char* what);

}  // namespace drovar::log
