#include "cli/run_command.h"

#include <boost/asio/this_coro.hpp>
#include <exception>

#include "base/async_error.h"
#include "base/env.h"
#include "base/error.h"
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

void fail_on(const std::optional<std::string>& broken_rule) {
  if (broken_rule) throw Error(*broken_rule);
}

FleetConfig fleet_config(const DrovarArgs& args, const RunSettings& settings) {
  return FleetConfig{
      args.workers, settings.per_worker,
      PlanHostSettings{args.python.string(), args.script, args.script_args, args.pythonpath},
      args.wardel_binary};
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
  if (settings.observe) {
    observer = Observer::open(ObserveSettings{args.observe_json, args.observe_file});
    observer->print_banner();
  }

  auto stream = std::make_shared<ResultStreamWriter>(settings.results);
  std::vector<TaskResult> results = co_await with_context_async(
      "run fleet", run_fleet(args, settings, placement, job, stream, observer));

  stream->finish(OrderedJson(build_run_summary(results, std::nullopt)));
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
  co_return status;
}

}  // namespace drovar
