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

std::map<std::string, std::string> collect_failure_kinds(const fs::path& failures_path) {
  return with_context("filter failed task ids", [&] {
    std::map<std::string, std::string> kinds;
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
      kinds[id->get<std::string>()] = failure_line_kind(line);
    });
    return kinds;
  });
}

std::map<std::string, std::size_t> skipped_failures_by_kind(
    const Ledger& ledger, const TaskIdSet& rerun_ids,
    const std::map<std::string, std::string>& kinds) {
  std::map<std::string, std::size_t> skipped;
  for (const auto& id : ledger.failure_ids) {
    if (rerun_ids.contains(id) || ledger.ready_ids.contains(id)) continue;
    auto kind = kinds.find(id);
    ++skipped[kind == kinds.end() ? "execute" : kind->second];
  }
  return skipped;
}

std::optional<std::string> skipped_failures_note(
    const std::map<std::string, std::size_t>& skipped_by_kind) {
  std::size_t total = 0;
  std::string counts, flags;
  for (const auto& [kind, n] : skipped_by_kind) {
    if (n == 0) continue;
    total += n;
    counts += (counts.empty() ? "" : " ") + kind + "=" + std::to_string(n);
    flags += (flags.empty() ? "" : ",") + kind;
  }
  if (total == 0) return std::nullopt;
  return "[ckpt] skipped " + std::to_string(total) + " failed or cancelled " +
         (total == 1 ? "result" : "results") + " of earlier runs (" + counts +
         "); to run them again: --resume --rerun-failed " + flags;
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
  std::map<std::string, std::string> failure_kinds =
      collect_failure_kinds(sink_dir / kFailureStream);
  TaskIdSet rerun_ids;
  for (const auto& [id, kind] : failure_kinds) {
    if (kinds.count(kind) != 0) rerun_ids.insert(id);
  }
  ResumeSet set = compute_resume(ledger, rerun_ids);
  set.skipped_failures = skipped_failures_by_kind(ledger, set.rerun_ids, failure_kinds);
  progress << set.line() << '\n' << std::flush;
  if (checkpoint != nullptr) checkpoint->seed_from_ledger(set.ready, set.fail);
  return set;
}

}  // namespace drovar
