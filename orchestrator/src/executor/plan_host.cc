#include "executor/plan_host.h"

#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <cstdlib>
#include <map>
#include <variant>

#include "base/async_error.h"
#include "base/clock.h"
#include "base/deadline_race.h"
#include "base/env.h"
#include "base/error.h"
#include "base/log.h"
#include "embedded/python.h"

namespace drovar {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr log::Target kLog("tressel_drovar::executor");

// How long a host gets to run teardown_worker and exit before it is killed.
constexpr auto kShutdownLimit = std::chrono::seconds(60);
// A reply carries one task's result, which the relay refuses past its limit
// (at most 1 GiB) anyway; a longer line is a host out of step.
constexpr std::size_t kMaxReplyBytes = (std::size_t{1} << 30) + (std::size_t{64} << 20);
// Between SIGTERM and SIGKILL: the host's handler ends every process that user
// code started, which a SIGKILL straight away would leave running.
constexpr auto kTerminationGrace = std::chrono::seconds(2);
// A host whose reply stream ended is normally exiting already; this bounds
// the wait for its exit status.
constexpr auto kExitStatusLimit = std::chrono::seconds(5);

std::string canonical_or_given(const std::string& entry) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(entry.empty() ? "." : entry, ec);
  return ec ? entry : canonical.string();
}

asio::awaitable<std::optional<ExitStatus>> settled_wait(Child& child) {
  try {
    co_return co_await child.wait();
  } catch (...) {
    kLog.debug("wait for plan host", {{"error", current_error().render()}});
    co_return std::nullopt;
  }
}

asio::awaitable<void> terminate_host(Child child) { co_await child.terminate(kTerminationGrace); }

}  // namespace

PlanHost::PlanHost(const asio::any_io_executor& ex, PlanHostSettings settings, OrderedJson context,
                   std::string worker_id, CancelToken cancel, std::filesystem::path module_dir)
    : ex_(ex),
      settings_(std::move(settings)),
      module_dir_(std::move(module_dir)),
      script_path_(canonical_or_given(settings_.script.string())),
      context_(std::move(context)),
      worker_id_(std::move(worker_id)),
      cancel_(std::move(cancel)),
      mu_(ex) {}

PlanHost::~PlanHost() {
  // Dropping the Child would SIGKILL the host at once; terminating it leaves
  // the host time to end what user code started.
  if (process_) {
    asio::co_spawn(ex_, terminate_host(std::move(process_->child)),
                   log::log_escaped(kLog, "terminate plan host"));
  }
}

void PlanHost::start_process() {
  SpawnOptions options;
  options.program = settings_.python;
  options.args = {"-u", "-c", std::string(embedded::kPlanHost)};
  if (!module_dir_.empty()) options.args.push_back(module_dir_.native());
  options.stdin_mode = Stdio::kPipe;
  options.stdout_mode = Stdio::kPipe;
  options.stderr_mode = Stdio::kInherit;
  auto env = environment_map();
  if (settings_.pythonpath) env["PYTHONPATH"] = *settings_.pythonpath;
  for (const auto& [name, value] : settings_.job_env) env[name] = value;
  options.env = std::move(env);

  Child child = with_context("spawn plan execute host: " + settings_.python,
                             [&] { return Child::spawn(ex_, options); });
  auto in = std::move(child.stdin_pipe());
  auto out = std::move(child.stdout_pipe());
  if (!in) throw Error("plan host missing stdin");
  if (!out) throw Error("plan host missing stdout");
  auto replies = std::make_unique<LineReader<asio::posix::stream_descriptor>>(*out, kMaxReplyBytes);
  process_.emplace(Process{std::move(child), std::move(in), std::move(out), std::move(replies), 0});
  pid_ = process_->child.pid();
  kLog.debug("plan host started", {{"worker", worker_id_}, {"pid", process_->child.pid()}});
}

asio::awaitable<OrderedJson> PlanHost::request(Process& process, OrderedJson req,
                                               std::string task_text) {
  if (!req.is_object()) throw Error("request must be object");
  req["id"] = process.next_id++;
  process.broken = true;
  // A task's arguments can be large, and the host may take hours over it:
  // neither the request nor its text is kept while the reply is awaited. A
  // task given as text is written as it is, after the other fields.
  std::string line = to_compact(req);
  req = OrderedJson();
  std::string tail = "\n";
  if (!task_text.empty()) {
    line.pop_back();  // the closing brace
    line += line.back() == '{' ? "\"task\":" : ",\"task\":";
    tail = "}\n";
  }
  std::array<asio::const_buffer, 3> pieces{asio::buffer(line), asio::buffer(task_text),
                                           asio::buffer(tail)};
  co_await asio::async_write(*process.in, pieces, asio::use_awaitable);
  std::string().swap(line);
  std::string().swap(task_text);
  LineRead reply_read = co_await process.replies->read_line();
  if (reply_read.kind == LineRead::Kind::kEnd) throw Error("plan execute host closed stdout");
  if (reply_read.kind == LineRead::Kind::kTooLong) {
    throw line_too_long("plan host reply", kMaxReplyBytes);
  }
  std::string reply_line = std::move(reply_read.text);
  // One whole line came back: the stream is in step even if the line turns
  // out unreadable (a value nested deeper than we decode).
  process.broken = false;
  OrderedJson reply =
      with_context("decode plan host reply", [&] { return parse_ordered_json(reply_line); });
  if (reply.value("ok", false) == true) {
    auto value = reply.find("value");
    co_return value == reply.end() ? OrderedJson(nullptr) : *value;
  }
  std::string error = "plan execute failed";
  if (auto e = reply.find("error"); e != reply.end() && e->is_string())
    error = e->get<std::string>();
  std::string traceback;
  if (auto t = reply.find("traceback"); t != reply.end() && t->is_string()) {
    traceback = t->get<std::string>();
  }
  throw Error(error + "\n" + traceback);
}

asio::awaitable<void> PlanHost::end_process(Process& process) {
  std::optional<Error> error;
  try {
    co_await process.child.terminate(kTerminationGrace);
  } catch (...) {
    error = current_error();
  }
  // The drop of the process reaps it regardless; a failed wait is only worth a note.
  if (error) kLog.debug("wait for killed plan host", {{"error", error->render()}});
}

asio::awaitable<void> PlanHost::kill_process() {
  if (!process_) co_return;
  Process dropped = std::move(*process_);
  process_.reset();
  pid_ = 0;
  co_await end_process(dropped);
}

asio::awaitable<std::optional<ExitStatus>> PlanHost::retire_process() {
  Process dropped = std::move(*process_);
  process_.reset();
  pid_ = 0;
  auto raced = co_await race_deadline(settled_wait(dropped.child), kExitStatusLimit);
  if (raced.settled.value) co_return std::move(*raced.settled.value);
  // Alive without a reply stream: it cannot serve again, and how it ends is ours.
  co_await end_process(dropped);
  co_return std::nullopt;
}

asio::awaitable<TaskResult> PlanHost::execute(TaskExpr task, std::string task_text) {
  // The task's arguments move into the request; only its id stays here.
  const std::string task_id = task.id;
  if (cancel_.is_cancelled()) co_return TaskResult::cancelled_result(task_id);
  double started_at = unix_seconds_now();
  auto fail = [&](const std::string& text) {
    return TaskResult::failure(task_id, text, text, worker_id_, started_at, ErrorKind::kExecute,
                               false);
  };

  auto guard = co_await (mu_.lock() || cancel_.wait());
  if (guard.index() == 1) co_return TaskResult::cancelled_result(task_id);

  OrderedJson req;
  std::optional<Error> start_error;
  try {
    req = OrderedJson::object();
    req["cmd"] = "run_plan";
    req["script"] = script_path_.string();
    req["argv"] = settings_.script_args;
    if (task_text.empty()) req["task"] = std::move(task).into_json();
    req["context"] = context_;
    if (!process_) start_process();
  } catch (...) {
    start_error = current_error();
  }
  if (start_error) co_return fail(start_error->render());

  CancelToken abandon_token;
  {
    std::lock_guard lock(current_mu_);
    current_task_ = task_id;
    current_ = cancel_.child();
    abandon_token = current_;
  }
  struct ClearCurrent {
    PlanHost& host;
    ~ClearCurrent() {
      std::lock_guard lock(host.current_mu_);
      host.current_task_.clear();
    }
  } clear_current{*this};
  auto raced = co_await (settle(request(*process_, std::move(req), std::move(task_text))) ||
                         abandon_token.wait());
  if (raced.index() == 1) {
    // The host is in the middle of execute(item) with nobody left to read its
    // reply; only a fresh host can serve the next task.
    co_await kill_process();
    co_return TaskResult::cancelled_result(task_id);
  }
  Settled<OrderedJson> outcome = std::move(std::get<0>(raced));
  if (outcome.value) {
    co_return TaskResult::success(task_id, std::move(*outcome.value), worker_id_, started_at);
  }
  const Error& error = *outcome.error;
  // A user exception leaves the host in place; a host that died (os._exit in
  // execute, an out-of-memory kill) is replaced instead of failing every later
  // task. Its closed output is the sign: the process itself may not have been
  // reaped yet when the end of its output arrives.
  if (process_ && (process_->broken || process_->child.try_wait())) {
    std::optional<ExitStatus> status = co_await retire_process();
    if (status && status->signal != 0) {
      // Killed from outside (someone's kill, the out-of-memory killer): the
      // task did nothing wrong and may well succeed on a fresh host.
      std::string text =
          error.render() + " (plan host killed by signal " + std::to_string(status->signal) + ")";
      co_return TaskResult::failure(task_id, text, text, worker_id_, started_at, ErrorKind::kInfra,
                                    true);
    }
  }
  co_return fail(error.render());
}

void PlanHost::prestart() {
  if (cancel_.is_cancelled() || pid_ != 0) return;  // one running already
  auto guard = mu_.try_lock();
  if (!guard || process_) return;
  try {
    start_process();
  } catch (...) {
    kLog.debug("start plan host ahead of its task",
               {{"worker", worker_id_}, {"error", current_error().render()}});
  }
}

asio::awaitable<void> PlanHost::discard() {
  auto guard = co_await mu_.lock();
  co_await kill_process();
}

void PlanHost::abandon(const std::string& task_id) {
  std::lock_guard lock(current_mu_);
  if (current_task_ == task_id) current_.cancel();
}

asio::awaitable<void> PlanHost::shutdown() {
  auto guard = co_await mu_.lock();
  if (!process_) co_return;
  Process host = std::move(*process_);
  process_.reset();
  pid_ = 0;
  auto graceful = [&]() -> asio::awaitable<void> {
    co_await request(host, OrderedJson{{"cmd", "shutdown"}});
    co_await host.child.wait();
  };
  auto raced = co_await race_deadline(graceful(), kShutdownLimit);
  if (raced.end == RaceEnd::kTimedOut) {
    kLog.warn("plan host did not shut down in time; killing it", {{"worker", worker_id_}});
  } else if (const auto& error = raced.settled.error) {
    kLog.debug("plan host shutdown failed", {{"worker", worker_id_}, {"error", error->render()}});
  }
  co_await end_process(host);
}

}  // namespace drovar
