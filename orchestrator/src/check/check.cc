#include "check/check.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <variant>

#include "base/async_error.h"
#include "base/env.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/text.h"
#include "check/captured_run.h"
#include "driver/driver_loop.h"
#include "embedded/python.h"
#include "executor/run_mapping.h"
#include "job_control/interrupt_watcher.h"
#include "plan/plan_stream.h"
#include "runtime/fleet.h"
#include "run_backend/run_backend.h"

namespace drovar {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// With --verbose, how many emitted tasks are listed.
constexpr std::size_t kListedTasks = 5;

// One write call per line, so report lines and log lines never mix.
void print_line(std::FILE* stream, std::string text) {
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// The steps share the report, the output and the job token that Ctrl-C
// cancels; each returns false when it failed and the check must stop.
class Check {
 public:
  Check(const CheckSettings& settings, std::FILE* err, JobToken job)
      : settings_(settings), err_(err), job_(std::move(job)) {}

  asio::awaitable<void> run() {
    if (!co_await python_env()) co_return;
    if (!co_await plan_emit()) co_return;
    if (!co_await resolve_execute()) co_return;
    co_await local_run();
  }

  CheckReport& report() { return report_; }

 private:
  void fail(std::string text) {
    print_line(err_, fail_line(text));
    report_.errors.push_back(std::move(text));
  }

  // The interpreter was asked for its path and version before the check
  // began; this step shows what it answered.
  asio::awaitable<bool> python_env() {
    print_line(err_, step_header(1, "python env"));
    if (settings_.python_failure) {
      fail("python: " + *settings_.python_failure);
      co_return false;
    }
    report_.python_ok = true;
    report_.python_version = settings_.python_version;
    std::string shown = settings_.python == settings_.python_path
                            ? settings_.python_path
                            : settings_.python + " -> " + settings_.python_path;
    print_line(err_, ok_line(shown + " (" + settings_.python_version + ")"));
    if (settings_.pythonpath) {
      if (auto line = pythonpath_line(*settings_.pythonpath)) print_line(err_, *line);
    }
    co_return true;
  }

  asio::awaitable<bool> plan_emit() {
    print_line(err_, step_header(2, "plan emit + schema"));
    // Only the tasks the sample run will execute are kept; the rest are
    // counted, so checking a long plan does not hold it all in memory.
    std::uint64_t keep = settings_.limit > 0 ? settings_.limit : UINT64_MAX;
    std::vector<std::string> listed;
    std::optional<Error> failure;
    auto ex = co_await asio::this_coro::executor;
    PlanStream plan = PlanStream::start(ex, plan_source());
    while (!failure) {
      auto next = co_await (settle(plan.next_task()) || job_.wait());
      if (next.index() == 1) {
        failure = Error("interrupted");
        break;
      }
      auto& settled = std::get<0>(next);
      if (settled.error) {
        failure = std::move(*settled.error);
        break;
      }
      auto& entry = *settled.value;
      if (!entry) break;
      if (auto* error = std::get_if<Error>(&*entry)) {
        failure = std::move(*error);
        break;
      }
      TaskExpr& task = std::get<TaskExpr>(*entry);
      if (settings_.verbose && listed.size() < kListedTasks) {
        try {
          listed.push_back(to_compact(task.to_json()));
        } catch (...) {
          failure = current_error();
        }
      }
      ++report_.tasks;
      ++report_.ops[task.op];
      if (tasks_.size() < keep) tasks_.push_back(std::move(task));
    }
    plan.close();
    if (failure) {
      fail("plan: " + failure->render());
      co_return false;
    }
    if (report_.tasks == 0) {
      print_line(err_, fail_line("no tasks"));
      report_.errors.push_back("plan emitted zero tasks");
      co_return false;
    }
    print_line(err_,
               ok_line(std::to_string(report_.tasks) + " task(s)  ops=" + ops_text(report_.ops)));
    for (const auto& line : listed) print_line(err_, "    " + line);
    if (settings_.verbose && report_.tasks > kListedTasks) {
      print_line(err_, "    … " + std::to_string(report_.tasks - kListedTasks) + " more");
    }
    co_return true;
  }

  asio::awaitable<bool> resolve_execute() {
    print_line(err_, step_header(3, "resolve execute"));
    std::optional<Error> failure;
    std::string plan_path;
    try {
      plan_path = with_context("plan script " + settings_.script.string(), [&] {
        return std::filesystem::canonical(settings_.script).string();
      });
    } catch (...) {
      failure = current_error();
    }
    if (!failure) failure = co_await probe_execute(plan_path);
    if (failure) {
      std::string text = "execute: " + failure->render();
      print_line(err_, fail_line(text));
      report_.errors.push_back(std::move(text));
      co_return false;
    }
    report_.execute_ok = true;
    print_line(err_, ok_line(plan_path + "::execute(item)"));
    co_return true;
  }

  // Imports the plan the way a slot's plan host does, without calling
  // execute: the plan's own arguments in sys.argv (a plan that parses them
  // at import would otherwise fail here and nowhere else), and the stand-in
  // tressel_drovar module last on the path (the slots install the real one).
  asio::awaitable<std::optional<Error>> probe_execute(const std::string& plan_path) {
    std::optional<Error> failure;
    CapturedRun probe;
    try {
      TempDir module_dir = TempDir::create("tressel-drovar-plan-");
      write_file_atomic(module_dir.path() / "tressel_drovar.py", embedded::kPlanSideModule);
      auto env = environment_map();
      for (const auto& [name, value] : job_environment(settings_.job)) env[name] = value;
      std::string pythonpath = settings_.pythonpath.value_or(env["PYTHONPATH"]);
      env["PYTHONPATH"] = pythonpath.empty() ? module_dir.path().string()
                                             : pythonpath + ":" + module_dir.path().string();
      std::vector<std::string> args{"-c", std::string(embedded::kExecuteProbe), plan_path};
      args.insert(args.end(), settings_.script_args.begin(), settings_.script_args.end());
      probe = co_await run_captured(settings_.python_path, std::move(args), std::move(env), job_);
    } catch (...) {
      failure = current_error().with_context("probe execute");
    }
    if (!failure && !probe.status.success()) failure = Error(std::string(trim_space(probe.err)));
    co_return failure;
  }

  asio::awaitable<void> local_run() {
    print_line(err_, step_header(4, "local run"));
    if (auto note = limit_note(settings_.limit, report_.tasks)) print_line(err_, *note);

    std::vector<TaskResult> results;
    std::optional<Error> failure;
    try {
      results = co_await run_sample();
    } catch (...) {
      failure = current_error();
    }
    if (failure) {
      fail("run: " + failure->render());
      co_return;
    }
    for (const auto& result : results) {
      if (result.ok) {
        ++report_.run_ok;
        continue;
      }
      ++report_.run_failed;
      std::string text = "task " + result.task_id + ": " + result.error.value_or("failed");
      if (settings_.verbose) {
        print_line(err_, fail_line(text));
        if (result.traceback) print_line(err_, *result.traceback);
      }
      report_.errors.push_back(std::move(text));
    }
    std::string tally =
        std::to_string(report_.run_ok) + "/" + std::to_string(results.size()) + " ok";
    print_line(err_, report_.run_failed == 0 ? ok_line(tally) : fail_line(tally));
  }

  // The kept tasks through the driver loop on a local fleet of one-slot
  // workers; results stay in memory, nothing goes to stdout or a sink.
  asio::awaitable<std::vector<TaskResult>> run_sample() {
    auto ex = co_await asio::this_coro::executor;
    std::uint64_t workers = std::max<std::uint64_t>(settings_.workers, 1);
    FleetConfig config{workers,
                       1,
                       PlanHostSettings{settings_.python_path, settings_.script, settings_.script_args,
                                        settings_.pythonpath, job_environment(settings_.job)},
                       settings_.wardel_binary,
                       {},
                       settings_.job,
                       std::nullopt};
    Fleet fleet = co_await start_local_fleet(ex, config, job_);
    DriverOutcome outcome = co_await with_fleet<DriverOutcome>(
        std::move(fleet), [this, workers](const Fleet& fleet) {
          auto backend = std::make_shared<InMemoryBackend>(settings_.job.job_id, fleet.job);
          auto runs = std::make_shared<const TaskRunParts>(
              task_run_parts(fleet, std::move(backend), nullptr, kDefaultInfraRetries));
          auto quiet = std::make_shared<ResultStreamWriter>(ResultsMode::kQuiet);
          return run_driver_loop(DriverParts{std::move(runs), fleet.job, std::move(tasks_),
                                             std::move(quiet), workers, /*keep_results=*/true});
        });
    co_return std::move(outcome.kept);
  }

  // Every child (the emitter, the probe, the slots' plan hosts) is given the
  // same module path, as a value: the process's own environment is never
  // written while other threads may read it.
  PlanSource plan_source() const {
    return PlanSource{settings_.script, settings_.python_path, settings_.script_args,
                      settings_.pythonpath, job_environment(settings_.job)};
  }

  const CheckSettings& settings_;
  std::FILE* err_;
  JobToken job_;
  CheckReport report_;
  std::vector<TaskExpr> tasks_;  // the tasks the sample run executes
};

}  // namespace

asio::awaitable<CheckReport> run_check(const CheckSettings& settings, std::FILE* out,
                                       std::FILE* err) {
  // Ctrl-C cancels the probes and the sample run instead of killing drovar
  // and leaving its children behind.
  JobToken job;
  auto watcher = InterruptWatcher::start(co_await asio::this_coro::executor, job);
  Check check(settings, err, job);
  std::optional<Error> crash;
  try {
    co_await check.run();
  } catch (...) {
    crash = current_error();
  }
  CheckReport& report = check.report();
  // Whatever went wrong, the summary still reports it.
  if (crash) report.errors.push_back(crash->render());
  // Replacing bytes that are not UTF-8 (an interpreter's stderr may hold
  // any) keeps the one summary line printable whatever the errors say.
  std::string summary = report.summary().dump(-1, ' ', false, Json::error_handler_t::replace);
  print_line(out, summary);
  co_await watcher.stop();
  co_return report;
}

}  // namespace drovar
