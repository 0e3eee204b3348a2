#include "observe/obs_event.h"

#include <algorithm>

namespace drovar {

std::string_view to_string(Phase phase) {
  switch (phase) {
    case Phase::kQueued: return "queued";
    case Phase::kAssigned: return "assigned";
    case Phase::kRunning: return "running";
    case Phase::kFinished: return "finished";
    case Phase::kFailed: return "failed";
    case Phase::kCancelled: return "cancelled";
  }
  return "queued";
}

Phase finished_phase(bool ok, bool cancelled) {
  if (cancelled) return Phase::kCancelled;
  return ok ? Phase::kFinished : Phase::kFailed;
}

OrderedJson InflightView::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["task_id"] = task_id;
  j["worker"] = worker;
  j["worker_id"] = worker_id;
  j["phase"] = to_string(phase);
  j["elapsed_ms"] = elapsed_ms;
  j["attempt"] = attempt;
  return j;
}

OrderedJson ObsEvent::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["kind"] = kind;
  j["ts"] = ts;
  if (task_id) j["task_id"] = *task_id;
  if (worker) j["worker"] = *worker;
  if (worker_id) j["worker_id"] = *worker_id;
  if (attempt) j["attempt"] = *attempt;
  if (phase) j["phase"] = to_string(*phase);
  if (ok) j["ok"] = *ok;
  if (duration_ms) j["duration_ms"] = *duration_ms;
  if (elapsed_ms) j["elapsed_ms"] = *elapsed_ms;
  if (loads) j["loads"] = *loads;
  if (inflight) {
    OrderedJson views = OrderedJson::array();
    for (const auto& view : *inflight) views.push_back(view.to_json());
    j["inflight"] = std::move(views);
  }
  if (queued) j["queued"] = *queued;
  if (error) j["error"] = *error;
  if (cpu_ms) j["cpu_ms"] = *cpu_ms;
  if (peak_rss_bytes) j["peak_rss_bytes"] = *peak_rss_bytes;
  if (slot_rss_bytes) {
    OrderedJson slots = OrderedJson::array();
    for (const auto& rss : *slot_rss_bytes) slots.push_back(rss ? OrderedJson(*rss) : OrderedJson());
    j["slot_rss_bytes"] = std::move(slots);
  }
  return j;
}

std::string format_loads(const std::vector<std::uint64_t>& loads) {
  std::string text = "[";
  for (std::size_t i = 0; i < loads.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(loads[i]);
  }
  return text + "]";
}

std::string queued_line(std::string_view task_id, std::uint64_t queued) {
  return "queued   " + std::string(task_id) + "  queue=" + std::to_string(queued);
}

std::string assigned_line(std::string_view task_id, std::string_view worker_id,
                          const std::vector<std::uint64_t>& loads, std::uint64_t queued) {
  return "assigned " + std::string(task_id) + " → " + std::string(worker_id) +
         "  loads=" + format_loads(loads) + " queue=" + std::to_string(queued);
}

std::string running_line(std::string_view task_id, std::string_view worker_id) {
  return "running  " + std::string(task_id) + " on " + std::string(worker_id);
}

std::string finished_line(std::string_view task_id, const std::optional<std::string>& worker_id,
                          std::optional<std::uint64_t> elapsed_ms, bool ok, bool cancelled,
                          const std::optional<std::string>& error,
                          const std::optional<TaskCost>& cost) {
  std::string status = cancelled ? "cancelled" : (ok ? "ok" : "fail");
  std::string elapsed = elapsed_ms ? std::to_string(*elapsed_ms) + "ms" : "?";
  std::string line = "finished " + std::string(task_id) + " on " + worker_id.value_or("?") + "  " +
                     elapsed + " " + status;
  if (cost) {
    line += " cpu " + format_cpu_time(cost->cpu_us) + " peak " + format_byte_size(cost->peak_rss_bytes);
  }
  // A task's error text usually carries its traceback on the lines after the
  // message; the line keeps the message only, so every line of observation
  // still starts with the prefix. The NDJSON record has the whole text.
  if (error) line += " err=" + error->substr(0, error->find('\n'));
  return line;
}

std::string fleet_line(const std::vector<std::uint64_t>& loads, std::uint64_t queued,
                       const std::vector<InflightView>& inflight) {
  std::string views;
  std::size_t shown = std::min(inflight.size(), kFleetLineViews);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) views += ", ";
    views += inflight[i].task_id + "@" + inflight[i].worker_id + ":" +
             std::to_string(inflight[i].elapsed_ms) + "ms";
  }
  if (inflight.size() > shown) views += " +" + std::to_string(inflight.size() - shown);
  return "fleet    loads=" + format_loads(loads) + " queue=" + std::to_string(queued) +
         " inflight=" + std::to_string(inflight.size()) + " [" + views + "]";
}

}  // namespace drovar
