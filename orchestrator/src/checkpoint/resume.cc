#include "checkpoint/resume.h"

#include <ostream>

#include "base/error.h"
#include "base/text.h"

namespace drovar {
namespace fs = std::filesystem;

std::string failure_line_kind(const Json& line) {
  auto it = line.is_object() ? line.find("error_kind") : line.end();
  if (line.is_object() && it != line.end() && it->is_string()) return it->get<std::string>();
  return "execute";
}

TaskIdSet collect_rerun_ids(const fs::path& failures_path, const RerunKinds& kinds) {
  return with_context("filter failed task ids", [&] {
    TaskIdSet ids;
    if (kinds.empty()) return ids;
    for_each_line(failures_path, [&](std::size_t, std::string_view raw) {
      auto text = trim_space(raw);
      if (text.empty()) return;
      Json line;
      try {
        line = parse_json(text);
      } catch (const Error&) {
        return;  // already reported by the ledger loader
      }
      if (!line.is_object()) return;
      auto id = line.find("task_id");
      if (id == line.end() || !id->is_string()) return;
      if (kinds.count(failure_line_kind(line)) != 0) ids.insert(id->get<std::string>());
    });
    return ids;
  });
}

std::string ResumeSet::line() const {
  return "[ckpt] resume: ready=" + std::to_string(ready) + " fail=" + std::to_string(fail) +
         " rerun=" + std::to_string(rerun) + " skip_total=" + std::to_string(done.size());
}

ResumeSet compute_resume(const Ledger& ledger, const TaskIdSet& rerun_ids) {
  ResumeSet set;
  set.ready = ledger.ready_ids.size();
  set.fail = ledger.failure_ids.size();
  set.done = ledger.ready_ids;
  set.done.insert(ledger.failure_ids.begin(), ledger.failure_ids.end());
  for (const auto& id : rerun_ids) {
    if (ledger.ready_ids.count(id) != 0) continue;
    if (set.done.erase(id) != 0) {
      ++set.rerun;
      set.rerun_ids.insert(id);
    }
  }
  return set;
}

ResumeSet resume_from_sink(const fs::path& sink_dir, const RerunKinds& kinds,
                           CheckpointState* checkpoint, std::ostream& progress) {
  Ledger ledger = with_context("load checkpoint ledger", [&] { return load_ledger(sink_dir); });
  TaskIdSet rerun_ids = collect_rerun_ids(sink_dir / kFailureStream, kinds);
  ResumeSet set = compute_resume(ledger, rerun_ids);
  progress << set.line() << '\n' << std::flush;
  if (checkpoint != nullptr) checkpoint->seed_from_ledger(set.ready, set.fail);
  return set;
}

}  // namespace drovar
