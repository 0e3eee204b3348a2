#include "report/report_costs.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <numeric>
#include <unordered_map>

#include "base/error.h"
#include "report/report_input.h"
#include "report/report_model.h"

namespace drovar {
namespace {

// Longest observe line read: snapshots of a large fleet are long, but never
// near this.
constexpr std::size_t kMaxObserveLineBytes = 16u << 20;

std::optional<std::uint64_t> unsigned_field(const Json& event, const char* key) {
  auto it = event.find(key);
  if (it == event.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

Json entry_json(const TaskCostEntry& t) {
  Json j = {{"id", t.id},
            {"worker", t.worker},
            {"ok", t.ok},
            {"cpu_ms", t.cpu_ms},
            {"peak_rss_bytes", t.peak_rss_bytes}};
  if (t.duration_ms) j["duration_ms"] = *t.duration_ms;
  return j;
}

// The `top` entries with the largest `key`, largest first; ties in file order.
Json top_by(const std::vector<TaskCostEntry>& tasks, std::size_t top,
            std::uint64_t TaskCostEntry::*key) {
  std::vector<std::size_t> order(tasks.size());
  std::iota(order.begin(), order.end(), 0);
  std::size_t keep = std::min(top, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                    [&](std::size_t a, std::size_t b) {
                      return tasks[a].*key > tasks[b].*key ||
                             (tasks[a].*key == tasks[b].*key && a < b);
                    });
  Json out = Json::array();
  for (std::size_t i = 0; i < keep; ++i) out.push_back(entry_json(tasks[order[i]]));
  return out;
}

// At most `points` points, each the highest reading of its stretch of time,
// so a short spike is never thinned away.
Json thin(const std::vector<std::pair<double, std::uint64_t>>& series, double t0, double span,
          std::size_t points) {
  Json out = Json::array();
  if (series.size() <= points) {
    for (const auto& [ts, bytes] : series) out.push_back(Json::array({ts - t0, bytes}));
    return out;
  }
  std::vector<std::optional<std::pair<double, std::uint64_t>>> buckets(points);
  for (const auto& [ts, bytes] : series) {
    auto b = static_cast<std::size_t>((ts - t0) / span * static_cast<double>(points));
    b = std::min(b, points - 1);
    if (!buckets[b] || bytes > buckets[b]->second) buckets[b] = std::pair(ts, bytes);
  }
  for (const auto& b : buckets) {
    if (b) out.push_back(Json::array({b->first - t0, b->second}));
  }
  return out;
}

}  // namespace

void CostCollector::add_line(std::string_view line) {
  if (first_line(line).empty()) return;
  Json event;
  try {
    event = Json::parse(line);
  } catch (const std::exception&) {
    ++bad_lines_;
    return;
  }
  if (!event.is_object()) {
    ++bad_lines_;
    return;
  }
  auto kind = event.find("kind");
  auto ts = event.find("ts");
  if (kind == event.end() || !kind->is_string() || ts == event.end() || !ts->is_number()) {
    ++bad_lines_;
    return;
  }
  if (*kind == "fleet.snapshot") {
    auto slots = event.find("slot_rss_bytes");
    if (slots == event.end() || !slots->is_array()) return;
    // A bound on the slots kept, as the slots' own board has.
    std::size_t count = std::min<std::size_t>(slots->size(), 1u << 16);
    if (snapshots_.size() < count) snapshots_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      const Json& v = (*slots)[i];
      if (v.is_number_unsigned()) snapshots_[i].emplace_back(ts->get<double>(), v.get<std::uint64_t>());
    }
    return;
  }
  if (*kind != "task.finished") return;
  auto task_id = event.find("task_id");
  auto cpu = unsigned_field(event, "cpu_ms");
  auto peak = unsigned_field(event, "peak_rss_bytes");
  if (task_id == event.end() || !task_id->is_string() || !cpu || !peak) return;
  TaskCostEntry entry;
  entry.id = task_id->get<std::string>();
  if (auto w = event.find("worker_id"); w != event.end() && w->is_string()) {
    entry.worker = w->get<std::string>();
  }
  auto ok = event.find("ok");
  entry.ok = ok != event.end() && ok->is_boolean() && ok->get<bool>();
  entry.cpu_ms = *cpu;
  entry.peak_rss_bytes = *peak;
  entry.duration_ms = unsigned_field(event, "duration_ms");
  entry.finished_ts = ts->get<double>();
  tasks_.put(std::move(entry));
}

std::vector<std::string> CostCollector::notes() const {
  std::vector<std::string> notes;
  if (bad_lines_ > 0) {
    notes.push_back("skipped " + std::to_string(bad_lines_) +
                    " line(s) of the observation file that are not events");
  }
  if (tasks_.rows().empty()) {
    notes.push_back("the observation file holds no task costs (written by a drovar that "
                    "measures them, with --observe-file)");
  }
  return notes;
}

Json CostCollector::model(const CostOptions& options) const {
  Json out = Json::object();
  const std::vector<TaskCostEntry>& tasks = tasks_.rows();
  out["tasks"] = tasks.size();
  out["by_cpu"] = top_by(tasks, options.top, &TaskCostEntry::cpu_ms);
  out["by_memory"] = top_by(tasks, options.top, &TaskCostEntry::peak_rss_bytes);

  // Each slot's series: the snapshots when there are any, else task peaks.
  std::vector<std::pair<std::string, std::vector<std::pair<double, std::uint64_t>>>> series;
  std::string source = "snapshots";
  for (std::size_t i = 0; i < snapshots_.size(); ++i) {
    if (!snapshots_[i].empty()) series.emplace_back("w" + std::to_string(i), snapshots_[i]);
  }
  if (series.empty()) {
    source = "task_peaks";
    std::vector<const TaskCostEntry*> by_time;
    for (const auto& t : tasks) by_time.push_back(&t);
    std::stable_sort(by_time.begin(), by_time.end(),
                     [](auto* a, auto* b) { return a->finished_ts < b->finished_ts; });
    std::unordered_map<std::string, std::size_t> lane;
    for (const auto* t : by_time) {
      auto [it, fresh] = lane.emplace(t->worker, series.size());
      if (fresh) series.emplace_back(t->worker.empty() ? "?" : t->worker, decltype(series)::value_type::second_type{});
      series[it->second].second.emplace_back(t->finished_ts, t->peak_rss_bytes);
    }
    std::sort(series.begin(), series.end(),
              [](const auto& a, const auto& b) { return natural_less(a.first, b.first); });
  }
  double t0 = 0, t1 = 0;
  bool first = true;
  for (const auto& [name, points] : series) {
    for (const auto& [ts, bytes] : points) {
      t0 = first ? ts : std::min(t0, ts);
      t1 = first ? ts : std::max(t1, ts);
      first = false;
    }
  }
  double span = t1 > t0 ? t1 - t0 : 1.0;
  Json slots = Json::array();
  for (const auto& [name, points] : series) {
    slots.push_back({{"slot", name}, {"points", thin(points, t0, span, options.points_per_slot)}});
  }
  out["memory"] = {{"t0", t0}, {"span", span}, {"source", source}, {"slots", std::move(slots)}};
  return out;
}

void read_observe_file(const std::filesystem::path& path, CostCollector& collector) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw os_error("read " + path.string(), errno);
  // A file still being appended to may end in half an event: the reader
  // counts it with the lines that are not events.
  for_each_line(in, kMaxObserveLineBytes,
                [&](std::optional<std::string_view> line, std::uint64_t, bool) {
                  if (line) {
                    collector.add_line(*line);
                  } else {
                    collector.add_unreadable_line();
                  }
                });
  if (in.bad()) throw os_error("read " + path.string(), errno);
}

}  // namespace drovar
