#include "cli/run_command.h"

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>

#include <sys/resource.h>

#include "base/async_error.h"
#include "base/env.h"
#include "base/error.h"
#include "base/log.h"
#include "cli/run_settings.h"
#include "cli/run_summary.h"
#include "driver/driver_loop.h"
#include "executor/run_mapping.h"
#include "job_control/interrupt_watcher.h"
#include "job_control/job_token.h"
#include "observe/observer.h"
#include "runtime/fleet.h"
#include "runtime/torchrun_placement.h"

namespace drovar {
namespace {
namespace asio = boost::asio;

constexpr log::Target kLog("tressel_drovar::cli");

void fail_on(const std::optional<std::string>& broken_rule) {
  if (broken_rule) throw Error(*broken_rule);
}

// Lifts the soft open-file limit to the hard one and returns it: every slot
// holds pipes and sockets, and the usual soft default of 1024 is a historical
// accident rather than a policy.
std::uint64_t open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::numeric_limits<std::uint64_t>::max();
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                         : static_cast<std::uint64_t>(limit.rlim_cur);
}

FleetConfig fleet_config(const DrovarArgs& args, const RunSettings& settings) {
  return FleetConfig{
      args.workers, settings.per_worker,
      PlanHostSettings{args.python.string(), args.script, args.script_args, args.pythonpath},
      args.wardel_binary, TaskLimits{args.task_timeout, args.task_timeout_text,
                                     args.max_result_bytes}};
}

// The fleet, the driver loop over it, and the teardown: one run of the plan.
asio::awaitable<std::vector<TaskResult>> run_fleet(const DrovarArgs& args,
                                                   const RunSettings& settings,
                                                   std::optional<TorchrunPlacement> placement,
                                                   const JobToken& job,
                                                   std::shared_ptr<ResultStreamWriter> stream,
                                                   std::shared_ptr<Observer> observer) {
  auto ex = co_await asio::this_coro::executor;
  Fleet fleet =
      placement ? co_await start_torchrun_driver(ex, fleet_config(args, settings), *placement, job)
                : co_await start_local_fleet(ex, fleet_config(args, settings), job);

  auto context = std::make_shared<DriverContext>();
  context->inflight_cap = settings.inflight_cap;
  context->retries = args.retries;
  context->job_id = run_job_id();
  context->plan = PlanSource{args.script, args.python.string(), args.script_args};
  context->results = std::move(stream);
  context->observer = std::move(observer);
  co_return co_await drive_fleet(std::move(fleet), std::move(context));
}

// Everything between the interrupt watcher's start and its stop.
asio::awaitable<int> run_with_job_token(const DrovarArgs& args, const RunSettings& settings,
                                        const JobToken& job) {
  if (!args.sink) {
    // Resume and control-URI rules first, so a lone --resume is named as the
    // problem even when a control URI is also set; the rerun rules follow.
    fail_on(check_sinkless_rules(args));
    fail_on(check_rerun_rules(args));
  } else {
    // Refused rather than ignored: a run the user asked to make durable must
    // not quietly produce results that exist nowhere but on stdout.
    throw Error("run --sink: durable results are not built yet in this release");
  }
  fail_on(check_plan_script(args.script));
  fail_on(check_slot_budget(args, settings, open_file_limit()));
  // Every plan host inherits the merged path list from this process.
  set_pythonpath(settings.pythonpath_entries);
  std::optional<TorchrunPlacement> placement;
  if (settings.torchrun) {
    placement = with_context("run fleet", [] { return detect_torchrun_placement(process_env()); });
  }
  if (placement && !placement->is_driver()) {
    // A worker rank only hosts slots: results, the summary, observation and
    // the exit status are rank 0's.
    co_await with_context_async("run fleet",
                                run_worker_rank(co_await asio::this_coro::executor,
                                                fleet_config(args, settings), *placement, job));
    co_return 0;
  }

  // Opened before any process starts, so an observe file that cannot be
  // opened stops the run with nothing to clean up.
  std::shared_ptr<Observer> observer;
  if (settings.observe || args.progress) {
    ObserveSettings observe{args.observe_json, args.observe_file};
    observe.human_lines = settings.observe;
    observe.progress = args.progress;
    observer = Observer::open(observe);
    if (settings.observe) observer->print_banner();
  }

  // Results that cannot reach their reader stop the run as an interrupt would:
  // no new task starts, and running ones end as cancelled.
  auto stream = std::make_shared<ResultStreamWriter>(settings.results);
  stream->on_failure([job] {
    kLog.error("result stream write failed; stopping the run");
    job.cancel();
  });
  std::vector<TaskResult> results = co_await with_context_async(
      "run fleet", run_fleet(args, settings, placement, job, stream, observer));

  stream->finish(OrderedJson(build_run_summary(results, std::nullopt)));
  if (int error = stream->failure()) {
    // A reader that closed its end (`| head -1`) knows why it stopped reading.
    if (error == EPIPE) co_return 1;
    throw Error(std::string("write result stream: ") + std::strerror(error));
  }
  // A run stopped early never ran part of its plan, however its finished
  // tasks went.
  if (job.is_cancelled()) co_return 1;
  co_return run_exit_status(results);
}

}  // namespace

asio::awaitable<int> run_command(const DrovarArgs& args) {
  // Settings first, and the environment every child and slot inherits.
  RunSettings settings = derive_run_settings(args, process_env());
  export_job_environment(args, settings);

  // The job token and its Ctrl-C watcher exist before any process or actor, so
  // an interrupt at any later point cancels the job instead of killing it.
  JobToken job;
  auto watcher = InterruptWatcher::start(co_await asio::this_coro::executor, job);

  std::exception_ptr failure;
  int status = 1;
  try {
    status = co_await run_with_job_token(args, settings, job);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await watcher.stop();
  if (failure) std::rethrow_exception(failure);
  if (auto signal = watcher.received_signal()) {
    kLog.warn("run interrupted: tasks not yet started were not run", {{"signal", *signal}});
  }
  co_return status;
}

}  // namespace drovar
