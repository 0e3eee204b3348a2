// How `run` prints its results on standard output.
#pragma once

#include <string_view>

namespace drovar {

enum class ResultsMode {
  kNdjson,   // every result as one compact line, as soon as it arrives
  kSummary,  // at the end: the summary line, then every not-ok result on stderr
  kQuiet,    // nothing
};

// "ndjson", "summary" or "quiet".
constexpr std::string_view to_string(ResultsMode mode) {
  switch (mode) {
    case ResultsMode::kNdjson: return "ndjson";
    case ResultsMode::kSummary: return "summary";
    case ResultsMode::kQuiet: return "quiet";
  }
  return "ndjson";
}

}  // namespace drovar
