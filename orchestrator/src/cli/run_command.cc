#include "cli/run_command.h"

#include <exception>

#include <boost/asio/this_coro.hpp>

#include "base/error.h"
#include "cli/run_settings.h"
#include "job_control/interrupt_watcher.h"
#include "job_control/job_token.h"

namespace drovar {
namespace {
namespace asio = boost::asio;

void fail_on(const std::optional<std::string>& broken_rule) {
  if (broken_rule) throw Error(*broken_rule);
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
  throw Error("run: not built yet in this release");
  co_return 1;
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
