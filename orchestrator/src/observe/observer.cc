#include "observe/observer.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>

#include "base/clock.h"
#include "base/error.h"
#include "base/status_line.h"

namespace drovar {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLinePrefix = "[obs] ";

// One write call per line, so lines from concurrent tasks and log events
// interleave whole. Standard error goes through the status line, which keeps
// a live progress line below the text.
void write_line(std::FILE* out, std::string text) {
  text += '\n';
  if (out == stderr) {
    StatusLine::standard_error().print(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace

std::shared_ptr<Observer> Observer::open(const ObserveSettings& settings) {
  Outputs outputs;
  outputs.json_on_stderr = settings.json_on_stderr;
  outputs.human_lines = settings.human_lines;
  if (settings.file) {
    with_context("open observe sink", [&] {
      const std::filesystem::path& path = *settings.file;
      if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) {
          throw Error(ec.message()).with_context("create " + path.parent_path().string());
        }
      }
      // fopen's "a" creates with 0666 before the umask and appends every write.
      outputs.file = std::fopen(path.c_str(), "a");
      if (outputs.file == nullptr) throw os_error("open " + path.string(), errno);
    });
    outputs.file_path = settings.file;
  }
  // Last: the progress line starts drawing at once, and must not when the
  // observe file cannot be opened.
  outputs.slot_memory = [] { return SlotMemoryBoard::process().snapshot(); };
  if (settings.progress) outputs.progress = Progress::start_on_stderr(outputs.slot_memory);
  return std::make_shared<Observer>(std::move(outputs));
}

Observer::Observer(Outputs outputs) : outputs_(std::move(outputs)) {
  if (!outputs_.wall) outputs_.wall = [] { return unix_seconds_now(); };
}

Observer::~Observer() {
  if (outputs_.progress) outputs_.progress->finish();
  if (outputs_.file != nullptr) std::fclose(outputs_.file);
}

void Observer::plan_ended() {
  if (outputs_.progress) outputs_.progress->plan_ended();
}

void Observer::run_ended() {
  if (outputs_.progress) outputs_.progress->finish();
}

void Observer::print_banner() {
  std::string line = "enabled — progress on stderr (results default to --results quiet)";
  if (outputs_.file_path) line += "; NDJSON → " + outputs_.file_path->string();
  if (outputs_.json_on_stderr) line += "; NDJSON also on stderr (--observe-json)";
  write_line(outputs_.err, std::string(kLinePrefix) + line);
}

std::uint64_t Observer::queue_count() const {
  std::lock_guard lock(queue_mu_);
  return queued_;
}

ObsEvent Observer::event(std::string kind) const {
  ObsEvent e;
  e.kind = std::move(kind);
  e.ts = outputs_.wall();
  return e;
}

std::uint64_t Observer::elapsed_ms(std::chrono::steady_clock::time_point since) const {
  auto elapsed = outputs_.monotonic() - since;
  if (elapsed.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

void Observer::task_queued(const std::string& task_id) {
  if (outputs_.progress) outputs_.progress->task_started();
  std::uint64_t queued;
  {
    std::lock_guard lock(queue_mu_);
    queued = ++queued_;
  }
  ObsEvent e = event("task.queued");
  e.task_id = task_id;
  e.phase = Phase::kQueued;
  e.queued = queued;
  emit(queued_line(task_id, queued), e);
}

void Observer::task_assigned(const std::string& task_id, const std::string& worker_id,
                             std::uint64_t slot, std::uint32_t attempt,
                             const std::vector<std::uint64_t>& loads) {
  std::uint64_t queued;
  {
    // A re-assignment after a failed ask was never queued again; the count
    // stays at 0 rather than wrapping round.
    std::lock_guard lock(queue_mu_);
    if (queued_ > 0) --queued_;
    queued = queued_;
  }
  {
    std::lock_guard lock(inflight_mu_);
    inflight_[task_id] =
        InflightEntry{worker_id, slot, attempt, Phase::kAssigned, outputs_.monotonic()};
  }
  ObsEvent e = event("task.assigned");
  e.task_id = task_id;
  e.worker = slot;
  e.worker_id = worker_id;
  e.attempt = attempt;
  e.phase = Phase::kAssigned;
  e.loads = loads;
  e.queued = queued;
  emit(assigned_line(task_id, worker_id, loads, queued), e);
}

void Observer::task_running(const std::string& task_id) {
  std::optional<InflightEntry> entry;
  {
    std::lock_guard lock(inflight_mu_);
    auto it = inflight_.find(task_id);
    if (it == inflight_.end()) return;
    it->second.phase = Phase::kRunning;
    entry = it->second;
  }
  ObsEvent e = event("task.running");
  e.task_id = task_id;
  e.worker = entry->slot;
  e.worker_id = entry->worker_id;
  e.attempt = entry->attempt;
  e.phase = Phase::kRunning;
  e.elapsed_ms = elapsed_ms(entry->assigned_at);
  emit(running_line(task_id, entry->worker_id), e);
}

void Observer::task_finished(const std::string& task_id, bool ok, bool cancelled,
                             const std::optional<std::string>& error,
                             const std::vector<std::uint64_t>& loads,
                             const std::optional<TaskCost>& cost) {
  std::optional<InflightEntry> entry;
  {
    std::lock_guard lock(inflight_mu_);
    auto it = inflight_.find(task_id);
    if (it != inflight_.end()) {
      entry = std::move(it->second);
      inflight_.erase(it);
    }
  }
  if (outputs_.progress) outputs_.progress->task_finished(ok, cancelled);
  bool succeeded = ok && !cancelled;
  ObsEvent e = event("task.finished");
  e.task_id = task_id;
  e.phase = finished_phase(ok, cancelled);
  e.ok = succeeded;
  e.loads = loads;
  e.queued = queue_count();
  e.error = error;
  if (cost) {
    e.cpu_ms = cost->cpu_us / 1000;
    e.peak_rss_bytes = cost->peak_rss_bytes;
  }
  std::optional<std::string> worker_id;
  std::optional<std::uint64_t> duration;
  if (entry) {
    duration = elapsed_ms(entry->assigned_at);
    worker_id = entry->worker_id;
    e.worker = entry->slot;
    e.worker_id = entry->worker_id;
    e.attempt = entry->attempt;
    e.duration_ms = duration;
    e.elapsed_ms = duration;
  }
  emit(finished_line(task_id, worker_id, duration, succeeded, cancelled, error, cost), e);
}

void Observer::snapshot(const std::vector<std::uint64_t>& loads) {
  std::vector<InflightView> views;
  {
    std::lock_guard lock(inflight_mu_);
    views.reserve(inflight_.size());
    for (const auto& [task_id, entry] : inflight_) {
      views.push_back(InflightView{task_id, entry.slot, entry.worker_id, entry.phase,
                                   elapsed_ms(entry.assigned_at), entry.attempt});
    }
  }
  std::uint64_t queued = queue_count();
  std::optional<std::string> line;
  if (queued > 0 || !views.empty()) line = fleet_line(loads, queued, views);
  ObsEvent e = event("fleet.snapshot");
  e.loads = loads;
  e.inflight = std::move(views);
  e.queued = queued;
  if (outputs_.slot_memory) {
    auto slots = outputs_.slot_memory();
    if (!slots.empty()) e.slot_rss_bytes = std::move(slots);
  }
  emit(line, e);
}

asio::awaitable<void> Observer::run_snapshots(LoadsSource loads, CancelToken stop,
                                              std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stop.is_cancelled()) {
    snapshot(loads());
    timer.expires_after(period);
    co_await (timer.async_wait(asio::use_awaitable) || stop.wait());
  }
}

void Observer::emit(const std::optional<std::string>& line, const ObsEvent& event) {
  if (line && outputs_.human_lines) write_line(outputs_.err, std::string(kLinePrefix) + *line);
  if (!wants_json()) return;
  std::string json;
  try {
    json = to_compact(event.to_json());
  } catch (...) {
    return;  // a task id that is not valid UTF-8: the human line has been written
  }
  if (outputs_.json_on_stderr) write_line(outputs_.err, json);
  if (outputs_.file != nullptr) {
    std::lock_guard lock(file_mu_);
    write_line(outputs_.file, std::move(json));
  }
}

}  // namespace drovar
