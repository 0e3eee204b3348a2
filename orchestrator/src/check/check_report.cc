#include "check/check_report.h"

namespace drovar {

bool CheckReport::ok() const {
  return python_ok && errors.empty() && tasks > 0 && execute_ok && run_failed == 0;
}

Json CheckReport::summary() const {
  // Json keeps keys sorted at every level, which is the summary's fixed form.
  Json ops_json = Json::object();
  for (const auto& [op, count] : ops) ops_json[op] = count;
  Json j = Json::object();
  j["errors"] = errors;
  j["execute"] = {{"ok", execute_ok}};
  j["ok"] = ok();
  j["plan"] = {{"ops", std::move(ops_json)}, {"tasks", tasks}};
  j["python"] = {{"ok", python_ok},
                 {"version", python_version ? Json(*python_version) : Json(nullptr)}};
  j["run"] = {{"failed", run_failed}, {"ok", run_ok}};
  return j;
}

std::string step_header(int step, const char* label) {
  return "[" + std::to_string(step) + "/" + std::to_string(kCheckSteps) + "] " + label;
}

std::string ok_line(const std::string& text) { return "  OK  " + text; }
std::string fail_line(const std::string& text) { return "  FAIL  " + text; }

std::optional<std::string> pythonpath_line(const std::string& pythonpath) {
  if (pythonpath.empty()) return std::nullopt;
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (true) {
    std::size_t colon = pythonpath.find(':', start);
    entries.push_back(pythonpath.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  constexpr std::size_t kShownInFull = 3;
  constexpr std::size_t kShownWhenLong = 2;
  std::size_t shown = entries.size() > kShownInFull ? kShownWhenLong : entries.size();
  std::string text;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) text += ':';
    text += entries[i];
  }
  if (shown < entries.size()) {
    text += " … (+" + std::to_string(entries.size() - shown) + " paths)";
  }
  return "  PYTHONPATH+= " + text;
}

std::string ops_text(const std::map<std::string, std::uint64_t>& ops) {
  std::string text;
  for (const auto& [op, count] : ops) {
    if (!text.empty()) text += ", ";
    text += op + "×" + std::to_string(count);
  }
  return text;
}

std::uint64_t limited_count(std::uint64_t limit, std::uint64_t tasks) {
  return limit > 0 && limit < tasks ? limit : tasks;
}

std::optional<std::string> limit_note(std::uint64_t limit, std::uint64_t tasks) {
  if (limited_count(limit, tasks) == tasks) return std::nullopt;
  return "  note: --limit " + std::to_string(limit) + " (skipping " +
         std::to_string(tasks - limit) + " of " + std::to_string(tasks) + " plan tasks)";
}

}  // namespace drovar
