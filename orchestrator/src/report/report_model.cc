#include "report/report_model.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <queue>
#include <tuple>

#include "base/error.h"
#include "plan/result_tally.h"
#include "report/error_pattern.h"

namespace drovar {
namespace {

constexpr std::string_view kNoWorker = "(no worker)";
constexpr std::string_view kOtherWorkers = "(other workers)";
// A page with thousands of lanes helps nobody; workers past this many share
// one lane. Real runs have one lane per slot, far fewer than this.
constexpr std::size_t kMaxLanes = 256;
constexpr std::size_t kMaxGroupLineBytes = 240;

// Times outside [0, kLatestTime] (before 1970 or after the year 5000) are
// not times a run wrote: one such value would stretch every axis into
// nothing, or make it infinite.
constexpr double kLatestTime = 1e11;

bool plausible_time(double t) { return t >= 0.0 && t <= kLatestTime; }

bool has_span(const ReportTask& t) {
  return t.started_at && t.finished_at && plausible_time(*t.started_at) &&
         plausible_time(*t.finished_at) && *t.finished_at >= *t.started_at;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Lanes of the timeline: one per worker name in natural order, the unnamed
// lane and the overflow lane last.
struct Lanes {
  std::vector<std::string> names;
  std::unordered_map<std::string, std::size_t> index;

  explicit Lanes(const std::vector<const ReportTask*>& timed) {
    std::vector<std::string> workers;
    bool unnamed = false;
    for (const ReportTask* t : timed) {
      if (t->worker.empty()) {
        unnamed = true;
      } else if (index.emplace(t->worker, 0).second) {
        workers.push_back(t->worker);
      }
    }
    std::sort(workers.begin(), workers.end(),
              [](const std::string& a, const std::string& b) { return natural_less(a, b); });
    std::size_t named = std::min(workers.size(), kMaxLanes);
    for (std::size_t i = 0; i < workers.size(); ++i) index[workers[i]] = std::min(i, named);
    names.assign(workers.begin(), workers.begin() + static_cast<std::ptrdiff_t>(named));
    if (workers.size() > named) names.emplace_back(kOtherWorkers);
    if (unnamed) names.emplace_back(kNoWorker);
  }

  std::size_t of(const ReportTask& t) const {
    if (t.worker.empty()) return names.size() - 1;
    return index.at(t.worker);
  }
};

Json exact_timeline(const std::vector<const ReportTask*>& timed, const Lanes& lanes, double t0) {
  // Bars of one lane that overlap (results of several runs merged into one
  // report) go to extra rows, so no bar hides another.
  std::vector<std::vector<const ReportTask*>> per_lane(lanes.names.size());
  for (const ReportTask* t : timed) per_lane[lanes.of(*t)].push_back(t);
  Json lane_list = Json::array();
  Json bars = Json::array();
  for (std::size_t lane = 0; lane < per_lane.size(); ++lane) {
    auto& list = per_lane[lane];
    std::stable_sort(list.begin(), list.end(), [](const ReportTask* a, const ReportTask* b) {
      return *a->started_at < *b->started_at;
    });
    std::vector<double> row_ends;
    for (const ReportTask* t : list) {
      std::size_t row = 0;
      while (row < row_ends.size() && row_ends[row] > *t->started_at) ++row;
      if (row == row_ends.size()) row_ends.push_back(0.0);
      row_ends[row] = *t->finished_at;
      Json bar = Json::object();
      bar["lane"] = lane;
      bar["row"] = row;
      bar["start"] = *t->started_at - t0;
      bar["end"] = *t->finished_at - t0;
      bar["outcome"] = outcome_name(t->outcome);
      bar["id"] = t->id;
      if (!t->error.empty()) bar["error"] = t->error;
      bars.push_back(std::move(bar));
    }
    lane_list.push_back({{"name", lanes.names[lane]}, {"rows", std::max<std::size_t>(1, row_ends.size())}});
  }
  return {{"mode", "exact"}, {"lanes", std::move(lane_list)}, {"bars", std::move(bars)}};
}

// Per lane and time bucket, how many tasks of each outcome overlapped the
// bucket. Difference arrays keep this linear in tasks plus buckets, however
// long the tasks run.
Json aggregated_timeline(const std::vector<const ReportTask*>& timed, const Lanes& lanes, double t0,
                         double span, const ReportOptions& options) {
  std::size_t lane_count = lanes.names.size();
  std::size_t buckets = std::clamp<std::size_t>(options.max_timeline_cells / lane_count, 1,
                                                options.max_buckets_per_lane);
  double width = span / static_cast<double>(buckets);
  auto bucket_of = [&](double t) {
    double b = std::floor((t - t0) / width);
    return static_cast<std::size_t>(std::clamp(b, 0.0, static_cast<double>(buckets - 1)));
  };
  constexpr std::size_t kOutcomes = 4;
  std::vector<std::int64_t> diff(lane_count * kOutcomes * (buckets + 1), 0);
  for (const ReportTask* t : timed) {
    std::size_t base = (lanes.of(*t) * kOutcomes + static_cast<std::size_t>(t->outcome)) * (buckets + 1);
    std::size_t first = bucket_of(*t->started_at);
    // Half-open spans: a task ending exactly on a bucket's edge does not
    // reach into that bucket.
    double last = std::ceil((*t->finished_at - t0) / width) - 1.0;
    std::size_t end = std::max(first, static_cast<std::size_t>(std::clamp(
                                          last, 0.0, static_cast<double>(buckets - 1))));
    diff[base + first] += 1;
    diff[base + end + 1] -= 1;
  }
  Json lane_list = Json::array();
  for (std::size_t lane = 0; lane < lane_count; ++lane) {
    Json cells = Json::array();
    std::int64_t running[kOutcomes] = {0, 0, 0, 0};
    for (std::size_t b = 0; b < buckets; ++b) {
      bool any = false;
      Json cell = Json::array({b});
      for (std::size_t o = 0; o < kOutcomes; ++o) {
        running[o] += diff[(lane * kOutcomes + o) * (buckets + 1) + b];
        cell.push_back(running[o]);
        any = any || running[o] > 0;
      }
      if (any) cells.push_back(std::move(cell));
    }
    lane_list.push_back({{"name", lanes.names[lane]}, {"cells", std::move(cells)}});
  }
  return {{"mode", "aggregated"},
          {"buckets", buckets},
          {"bucket_seconds", width},
          {"cell_order", {"bucket", "ok", "failed", "infra", "cancelled"}},
          {"lanes", std::move(lane_list)}};
}

// Finished tasks per second, and the mean number of tasks in flight, in
// equal time bins over the run.
Json activity(const std::vector<const ReportTask*>& timed, double t0, double span,
              std::size_t bins) {
  double width = span / static_cast<double>(bins);
  auto bin_of = [&](double t) {
    double b = std::floor((t - t0) / width);
    return static_cast<std::size_t>(std::clamp(b, 0.0, static_cast<double>(bins - 1)));
  };
  std::vector<std::uint64_t> finished(bins, 0);
  std::vector<double> partial(bins, 0.0);
  std::vector<std::int64_t> full(bins + 1, 0);
  for (const ReportTask* t : timed) {
    double s = *t->started_at, e = *t->finished_at;
    ++finished[bin_of(e)];
    std::size_t bs = bin_of(s), be = bin_of(e);
    if (bs == be) {
      partial[bs] += e - s;
    } else {
      partial[bs] += t0 + static_cast<double>(bs + 1) * width - s;
      partial[be] += e - (t0 + static_cast<double>(be) * width);
      full[bs + 1] += 1;
      full[be] -= 1;
    }
  }
  Json throughput = Json::array(), finished_json = Json::array(), inflight = Json::array();
  std::int64_t covering = 0;
  for (std::size_t b = 0; b < bins; ++b) {
    covering += full[b];
    finished_json.push_back(finished[b]);
    throughput.push_back(static_cast<double>(finished[b]) / width);
    inflight.push_back((static_cast<double>(covering) * width + partial[b]) / width);
  }
  // The exact peak: ends sort before starts at one instant, so a task that
  // starts as another ends does not count as overlapping it.
  std::vector<std::pair<double, int>> events;
  events.reserve(timed.size() * 2);
  for (const ReportTask* t : timed) {
    events.emplace_back(*t->started_at, 1);
    events.emplace_back(*t->finished_at, -1);
  }
  std::sort(events.begin(), events.end());
  std::int64_t now = 0, peak = 0;
  for (const auto& [time, delta] : events) peak = std::max(peak, now += delta);
  return {{"bin_seconds", width},       {"finished", std::move(finished_json)},
          {"throughput", std::move(throughput)}, {"inflight", std::move(inflight)},
          {"peak_inflight", peak}};
}

Json durations(const std::vector<const ReportTask*>& timed, const ReportOptions& options) {
  std::vector<double> values;
  values.reserve(timed.size());
  for (const ReportTask* t : timed) values.push_back(*t->finished_at - *t->started_at);
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  Json out = Json::object();
  out["count"] = sorted.size();
  if (sorted.empty()) return out;
  double sum = 0.0;
  for (double v : sorted) sum += v;
  out["min"] = sorted.front();
  out["max"] = sorted.back();
  out["mean"] = sum / static_cast<double>(sorted.size());
  out["p50"] = percentile(sorted, 0.50);
  out["p90"] = percentile(sorted, 0.90);
  out["p99"] = percentile(sorted, 0.99);

  std::size_t bins = std::max<std::size_t>(1, options.duration_bins);
  double lo = sorted.front(), hi = sorted.back();
  double width = hi > lo ? (hi - lo) / static_cast<double>(bins) : 1.0;
  if (hi <= lo) bins = 1;
  std::vector<std::uint64_t> counts(bins, 0);
  for (double v : sorted) {
    auto b = static_cast<std::size_t>(std::floor((v - lo) / width));
    ++counts[std::min(b, bins - 1)];
  }
  out["histogram"] = {{"start", lo}, {"bin_seconds", width}, {"counts", counts}};

  std::vector<std::size_t> order(timed.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::size_t keep = std::min(options.slowest, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                    [&](std::size_t a, std::size_t b) {
                      return values[a] > values[b] || (values[a] == values[b] && a < b);
                    });
  Json slowest = Json::array();
  for (std::size_t i = 0; i < keep; ++i) {
    const ReportTask& t = *timed[order[i]];
    slowest.push_back({{"id", t.id},
                       {"worker", t.worker},
                       {"seconds", values[order[i]]},
                       {"outcome", outcome_name(t.outcome)}});
  }
  out["slowest"] = std::move(slowest);
  return out;
}

Json failures(const std::vector<ReportTask>& tasks, const ReportOptions& options) {
  struct Group {
    std::uint64_t count = 0;
    std::vector<std::string> examples;
    std::vector<std::string> samples;  // distinct first lines of the examples
  };
  std::map<std::pair<std::string, std::string>, Group> groups;
  std::map<std::string, std::uint64_t> by_kind;
  std::uint64_t total = 0;
  for (const ReportTask& t : tasks) {
    if (t.outcome == Outcome::kOk) continue;
    ++total;
    std::string kind = t.error_kind ? error_kind_name(*t.error_kind) : "none";
    ++by_kind[kind];
    std::string line = cut_utf8(first_line(t.error), kMaxGroupLineBytes);
    Group& g = groups[{kind, error_pattern(line)}];
    ++g.count;
    if (g.examples.size() < options.examples_per_group) {
      g.examples.push_back(t.id);
      if (std::find(g.samples.begin(), g.samples.end(), line) == g.samples.end()) {
        g.samples.push_back(std::move(line));
      }
    }
  }
  std::vector<const std::pair<const std::pair<std::string, std::string>, Group>*> order;
  for (const auto& entry : groups) order.push_back(&entry);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return a->second.count > b->second.count; });
  Json list = Json::array();
  std::uint64_t rest_groups = 0, rest_count = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto& [key, group] = *order[i];
    if (i >= options.max_failure_groups) {
      ++rest_groups;
      rest_count += group.count;
      continue;
    }
    list.push_back({{"kind", key.first},
                    {"pattern", key.second},
                    {"first_line", group.samples.front()},
                    {"count", group.count},
                    {"examples", group.examples},
                    {"samples", group.samples}});
  }
  Json out = {{"total", total}, {"by_kind", by_kind}, {"groups", std::move(list)}};
  if (rest_groups > 0) out["more"] = {{"groups", rest_groups}, {"count", rest_count}};
  return out;
}

}  // namespace

const char* outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::kOk: return "ok";
    case Outcome::kFailed: return "failed";
    case Outcome::kInfra: return "infra";
    case Outcome::kCancelled: return "cancelled";
  }
  return "failed";
}

Outcome outcome_of(const TaskResult& result) {
  if (result.cancelled || result.error_kind == ErrorKind::kCancelled) return Outcome::kCancelled;
  if (result.ok) return Outcome::kOk;
  if (result.error_kind == ErrorKind::kInfra) return Outcome::kInfra;
  return Outcome::kFailed;
}

std::string cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes;
  // Step back over continuation bytes (10xxxxxx) to the start of the
  // sequence that would be split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

std::string first_line(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return {};
}

double percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0.0;
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

bool natural_less(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && is_digit(a[ei])) ++ei;
      while (ej < b.size() && is_digit(b[ej])) ++ej;
      std::string_view da = a.substr(i, ei - i), db = b.substr(j, ej - j);
      while (da.size() > 1 && da.front() == '0') da.remove_prefix(1);
      while (db.size() > 1 && db.front() == '0') db.remove_prefix(1);
      if (da.size() != db.size()) return da.size() < db.size();
      if (da != db) return da < db;
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
  return a < b;  // equal by value ("w01" and "w1"): fall back to bytes for a strict order
}

Json report_totals(const std::vector<ReportTask>& tasks) {
  ResultTally tally;
  for (const ReportTask& t : tasks) {
    tally.add(t.outcome == Outcome::kOk, t.outcome == Outcome::kCancelled, t.error_kind,
              t.artifact_count, t.metrics);
  }
  return tally.to_json();
}

Json build_report_model(const std::vector<ReportTask>& tasks, const std::vector<std::string>& notes,
                        const ReportOptions& options) {
  std::vector<const ReportTask*> timed;
  timed.reserve(tasks.size());
  double t0 = 0.0, t1 = 0.0;
  for (const ReportTask& t : tasks) {
    if (!has_span(t)) continue;
    t0 = timed.empty() ? *t.started_at : std::min(t0, *t.started_at);
    t1 = timed.empty() ? *t.finished_at : std::max(t1, *t.finished_at);
    timed.push_back(&t);
  }
  Json model = Json::object();
  model["totals"] = report_totals(tasks);
  model["failures"] = failures(tasks, options);
  model["durations"] = durations(timed, options);
  Json page_notes = notes;
  if (tasks.empty()) page_notes.push_back("no results: there is nothing to show yet");
  std::size_t untimed = tasks.size() - timed.size();
  if (untimed > 0) {
    page_notes.push_back(std::to_string(untimed) +
                         " result(s) have no valid started_at/finished_at and are left out of "
                         "the timeline, activity and durations");
  }
  Json timeline = Json::object();
  Json activity_json = Json::object();
  if (!timed.empty()) {
    // A run of one instant still gets a one-second axis to draw on.
    double span = t1 > t0 ? t1 - t0 : 1.0;
    Lanes lanes(timed);
    if (timed.size() <= options.max_exact_bars) {
      timeline = exact_timeline(timed, lanes, t0);
    } else {
      timeline = aggregated_timeline(timed, lanes, t0, span, options);
      page_notes.push_back("the timeline shows " + std::to_string(timed.size()) +
                           " tasks aggregated into time buckets per lane (more than " +
                           std::to_string(options.max_exact_bars) +
                           " tasks); hover a bucket for its counts");
    }
    timeline["t0"] = t0;
    timeline["span"] = span;
    // About ten tasks per bin for small runs, so their charts are not mostly
    // empty bins; never more than the option's bins.
    std::size_t bins = std::min(options.time_bins, std::max<std::size_t>(10, timed.size() / 10));
    activity_json = activity(timed, t0, span, std::max<std::size_t>(1, bins));
  }
  model["timeline"] = std::move(timeline);
  model["activity"] = std::move(activity_json);
  model["notes"] = std::move(page_notes);
  return model;
}

}  // namespace drovar
