#include "cli/dispatch.h"

#include "base/blocking_pool.h"
#include "base/env.h"
#include "base/error.h"
#include "produce/produce.h"
#include "check/check.h"
#include "cli/interpreter.h"
#include "cli/run_command.h"
#include "cli/run_settings.h"
#include "report/report_command.h"

namespace drovar {
namespace {

// The check takes the arguments as they are: no run rule applies. Its job id,
// output directory and labels are derived as a run's are. Its status is 0 only when every step
// passed.
boost::asio::awaitable<int> check_command(const DrovarArgs& args) {
  CheckSettings settings;
  settings.python = args.python.string();
  // Asked once, as for a run; a broken interpreter fails the check's first
  // step instead of ending the command, so the report still says why.
  try {
    Interpreter interpreter = co_await ask_interpreter(settings.python);
    settings.python_path = interpreter.path;
    settings.python_version = interpreter.version;
  } catch (...) {
    settings.python_failure = current_error().render();
  }
  settings.script = args.script;
  settings.script_args = args.script_args;
  // The same composition the plan hosts get: what the environment already
  // has, then the plan's directory and the --pythonpath entries.
  EnvLookup env = process_env();
  RunSettings run = derive_run_settings(args, env);
  settings.pythonpath = merge_pythonpath(env("PYTHONPATH"), run.pythonpath_entries);
  settings.job = job_facts(args, run);
  settings.workers = args.workers;
  settings.limit = args.limit;
  settings.verbose = args.verbose;
  settings.wardel_binary = args.wardel_binary;
  CheckReport report = co_await run_check(settings);
  co_return report.ok() ? 0 : 1;
}

}  // namespace

boost::asio::awaitable<int> dispatch_command(const Cli& cli) {
  // produce starts the interpreter once at most (its planner; a manifest
  // needs none): asking it for its path first would only add a start.
  if (const auto* produce = std::get_if<ProduceArgs>(&cli.command)) {
    co_return co_await produce_command(*produce);
  }
  if (const auto* report = std::get_if<ReportArgs>(&cli.command)) {
    // Reading the inputs and writing the page is disk work: off the runtime.
    BlockingPool pool(1);
    ReportSettings settings{report->inputs, report->output, report->observe_file};
    co_return co_await pool.run([&settings] { return report_command(settings); });
  }
  const auto& run = std::get<DrovarArgs>(cli.command);
  if (run.check) co_return co_await check_command(run);
  // Resolved once, before anything starts it: every plan host, the plan
  // emitter and every task start the absolute path from here on.
  DrovarArgs args = run;
  args.python = co_await resolve_interpreter(args.python.string());
  co_return co_await run_command(args);
}

}  // namespace drovar
