#include "cli/run_command.h"

#include <sys/resource.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <limits>

#include "base/async_error.h"
#include "base/blocking_pool.h"
#include "base/env.h"
#include "base/error.h"
#include "base/log.h"
#include "checkpoint/checkpoint_state.h"
#include "checkpoint/resume.h"
#include "checkpoint/summary_file.h"
#include "cli/run_settings.h"
#include "cli/run_summary.h"
#include "control/annalet_process.h"
#include "coordination/run_coordinator.h"
#include "coordination/sink_lock.h"
#include "driver/driver_loop.h"
#include "job_control/interrupt_watcher.h"
#include "job_control/job_token.h"
#include "observe/observer.h"
#include "runtime/fleet.h"
#include "runtime/torchrun_placement.h"
#include "sink/jsonl_sink.h"
#include "run_backend/done_set.h"
#include "run_backend/run_backend.h"
#include "run_backend/sink_writer.h"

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

// The run's PYTHONPATH, merged once from the environment's, the plan's
// directory and the --pythonpath entries (nothing: leave it as it is).
std::optional<std::string> run_pythonpath(const RunSettings& settings) {
  return merge_pythonpath(process_env()("PYTHONPATH"), settings.pythonpath_entries);
}

FleetConfig fleet_config(const DrovarArgs& args, const RunSettings& settings) {
  JobFacts job = job_facts(args, settings);
  return FleetConfig{args.workers,
                     settings.per_worker,
                     PlanHostSettings{args.python.string(), args.script, args.script_args,
                                      run_pythonpath(settings), job_environment(job)},
                     args.wardel_binary,
                     TaskLimits{args.task_timeout, args.task_timeout_text, args.max_result_bytes,
                                args.slot_memory},
                     std::move(job),
                     std::nullopt};
}

// Whether the control root belongs to the sink alone, so that the sink lock
// makes this drovar its only user: the sink's own root is; a root named on
// the command line may be shared with other drivers.
bool control_root_is_private(const DrovarArgs& args) { return !args.control_uri.has_value(); }

// What a run with a sink keeps durable, opened before anything is dispatched:
// the run-control store, the result streams, the progress counters and the
// Run coordinator. Empty without a sink.
struct DurableState {
  std::shared_ptr<SinkLock> lock;  // held until the run is over
  std::optional<AnnaletService> store;
  std::shared_ptr<JsonlSink> sink;
  std::shared_ptr<CheckpointState> checkpoint;
  std::shared_ptr<RunCoordinator> coordinator;
  std::shared_ptr<SinkWriter> writer;
  // Ids this run does not dispatch: seeded by resume and reconciliation,
  // shared by the driver and the writer.
  std::shared_ptr<DoneSet> done = std::make_shared<DoneSet>();
  ReconcileReport reconciled;  // what start-up found of earlier runs
  // Failed or cancelled results of earlier runs that a resume skips, by kind.
  std::map<std::string, std::size_t> skipped_failures;
};

// Steps a to f of a sink run: store, sink, rerun rules, checkpoint, resume,
// coordinator and reconciliation. Fills `state.done` with the ids this run
// skips.
asio::awaitable<void> open_durable_state(const DrovarArgs& args, const RunSettings& settings,
                                         const JobToken& job, BlockingPool& pool,
                                         DurableState& state) {
  DoneSet& done = *state.done;
  const std::filesystem::path sink_dir = *args.sink;

  // One drovar per sink, from before its store starts until the run is over.
  state.lock = co_await pool.run(
      [sink_dir] { return std::make_shared<SinkLock>(SinkLock::acquire(sink_dir)); });

  // a. The store keeps its data beside the journal unless told otherwise.
  state.store =
      co_await start_annalet({.binary = args.annalet_binary.string(),
                              .control_root = args.control_uri.value_or(sink_dir.string())});
  // The next holder asks whether this store still runs: the Runs of this
  // process can report to it alone.
  co_await pool.run([lock = state.lock, pid = state.store->process->pid()] {
    lock->record_store(pid);
  });

  // b.
  state.sink = co_await with_context_async(
      "open jsonl sink", pool.run([&pool, sink_dir] { return JsonlSink::open(sink_dir, pool); }));

  // c. Only now: a bad kind is reported against a sink that really opened.
  fail_on(check_rerun_rules(args));

  // d.
  state.checkpoint = std::make_shared<CheckpointState>(sink_dir);

  // e.
  TaskIdSet rerun_ids;
  if (args.resume) {
    RerunKinds kinds(settings.rerun_kinds.begin(), settings.rerun_kinds.end());
    auto checkpoint = state.checkpoint;
    ResumeSet resume = co_await pool.run([sink_dir, kinds, checkpoint] {
      return resume_from_sink(sink_dir, kinds, checkpoint.get(), std::cerr);
    });
    rerun_ids = resume.rerun_ids;
    state.skipped_failures = resume.skipped_failures;
    for (const auto& id : resume.done) done.insert(id);
  }

  // f.
  fail_on(check_lease_ttl(args));
  CoordinatorSettings coordination;
  coordination.sink_dir = sink_dir;
  coordination.job_id = settings.job_id;
  coordination.lease_ttl_ms = args.lease_ttl_ms;
  coordination.job_token = job;
  coordination.rerun_ids = std::move(rerun_ids);
  coordination.private_root = control_root_is_private(args);
  coordination.earlier_store_alive = [lock = state.lock] { return lock->earlier_store_may_run(); };
  state.coordinator =
      co_await RunCoordinator::open(state.store->client, state.sink, pool, std::move(coordination));
  state.reconciled = co_await state.coordinator->reconcile();
  // No planned task is left to a Run that may still end. A private root's
  // are an earlier drovar's, over within a lease: wait for them first, so
  // that each is committed, settled elsewhere or run again here. A shared
  // root's belong to drivers still at work, maybe for hours: set them aside,
  // to be waited for once the plan is done, and start at once.
  if (control_root_is_private(args)) {
    co_await state.coordinator->wait_for_earlier_runs(state.reconciled);
  } else {
    state.coordinator->set_aside_earlier_runs(state.reconciled);
  }
  TaskIdSet reconciled = done.snapshot();
  apply_reconcile(state.reconciled, reconciled);
  done.replace(std::move(reconciled));
}

// The fleet up, the driver loop over it, the fleet down: one run of the plan.
// The loop's own error wins over a failed teardown.
asio::awaitable<DriverOutcome> run_fleet(FleetConfig config,
                                         std::optional<TorchrunPlacement> placement,
                                         const JobToken& job,
                                         std::function<DriverParts(const Fleet&)> driver_parts) {
  auto ex = co_await asio::this_coro::executor;
  Fleet fleet = placement ? co_await start_torchrun_driver(ex, std::move(config), *placement, job)
                          : co_await start_local_fleet(ex, std::move(config), job);
  co_return co_await with_fleet<DriverOutcome>(
      std::move(fleet),
      [&driver_parts](const Fleet& fleet) { return run_driver_loop(driver_parts(fleet)); });
}

// The run's store, as the Runs of this process reach it to publish their Attempts.
AttemptRegistry attempt_registry(const AnnaletControlClient& store, std::uint64_t lease_ttl_ms) {
  const auto& endpoint = store.endpoint();
  std::string host = endpoint.address().to_string();
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return AttemptRegistry{"tcp://" + host + ":" + std::to_string(endpoint.port()),
                         store.auth_token(), lease_ttl_ms};
}

// Steps 8 and 9: every result handed to the writer made durable, then the
// final checkpoint. A loop that already failed keeps its own error; the
// writer still gets to finish what it was given.
asio::awaitable<void> close_durable_state(DurableState& state, BlockingPool& pool,
                                          bool loop_failed) {
  if (state.writer) {
    if (loop_failed) {
      try {
        co_await state.writer->finish();
      } catch (...) {
        kLog.warn("sink writer after a failed run", {{"error", current_error().render()}});
      }
      co_return;
    }
    co_await state.writer->finish();
  }
  if (state.checkpoint) {
    auto checkpoint = state.checkpoint;
    if (state.coordinator) {
      RecoveryCounts counts = state.coordinator->recovery_counts(state.reconciled);
      checkpoint->set_recovery(counts.taken_over, counts.waited_for, counts.done_elsewhere);
    }
    try {
      co_await pool.run([checkpoint] { checkpoint->write_now(); });
    } catch (...) {
      // Progress information only: the streams and the journal are the record.
      kLog.warn("final checkpoint write failed", {{"error", current_error().render()}});
    }
    std::cerr << checkpoint_line(checkpoint->snapshot()) << '\n' << std::flush;
  }
}

// Every rule a run's arguments must meet before anything starts.
void check_run_rules(const DrovarArgs& args, const RunSettings& settings) {
  if (!args.sink) {
    // Resume and control-URI rules first, so a lone --resume is named as the
    // problem even when a control URI is also set; the rerun rules follow.
    fail_on(check_sinkless_rules(args));
    fail_on(check_rerun_rules(args));
  }
  fail_on(check_plan_script(args.script));
  fail_on(check_slot_budget(args, settings, open_file_limit()));
}

// Where this process sits in a torchrun job; nothing outside one.
std::optional<TorchrunPlacement> torchrun_placement(const RunSettings& settings) {
  if (!settings.torchrun) return std::nullopt;
  return with_context("run fleet", [] { return detect_torchrun_placement(process_env()); });
}

// Opened before the fleet starts, so an observe file that cannot be opened
// stops the run with nothing to clean up. Null when observation is off.
std::shared_ptr<Observer> open_observer(const DrovarArgs& args, const RunSettings& settings) {
  if (!settings.observe && !args.progress) return nullptr;
  ObserveSettings observe{args.observe_json, args.observe_file};
  observe.human_lines = settings.observe;
  observe.progress = args.progress;
  auto observer = Observer::open(observe);
  if (settings.observe) observer->print_banner();
  return observer;
}

// Results that cannot reach their reader stop the run as an interrupt would:
// no new task starts, and running ones end as cancelled.
std::shared_ptr<ResultStreamWriter> open_result_stream(const RunSettings& settings,
                                                       const JobToken& job) {
  auto stream = std::make_shared<ResultStreamWriter>(settings.results);
  stream->on_failure([job] {
    kLog.error("result stream write failed; stopping the run");
    job.cancel();
  });
  return stream;
}

// Where the run's Runs are kept: the sink's store, streams and checkpoint
// (its writer started here), or memory alone without a sink.
asio::awaitable<std::shared_ptr<RunBackend>> open_backend(const DrovarArgs& args,
                                                          const RunSettings& settings,
                                                          const JobToken& job, BlockingPool& pool,
                                                          DurableState& durable) {
  if (!args.sink) co_return std::make_shared<InMemoryBackend>(settings.job_id, job);
  durable.writer = SinkWriter::start(co_await asio::this_coro::executor,
                                     {.coordinator = durable.coordinator,
                                      .checkpoint = durable.checkpoint,
                                      .done = durable.done,
                                      .pool = &pool},
                                     sink_queue_capacity(settings.inflight_cap));
  co_return std::make_shared<DurableBackend>(durable.coordinator, durable.writer,
                                             durable.checkpoint, durable.done, pool);
}

// The run summary: into the sink, when there is one, and then as the result
// stream's last line.
asio::awaitable<void> write_summary(const DrovarArgs& args, const DurableState& durable,
                                    const DriverOutcome& outcome, BlockingPool& pool,
                                    ResultStreamWriter& stream) {
  std::optional<std::string> sink_text;
  if (args.sink) sink_text = args.sink->string();
  std::optional<RecoveryCounts> recovery;
  if (durable.coordinator) recovery = durable.coordinator->recovery_counts(durable.reconciled);
  Json summary = build_run_summary(outcome.tally, sink_text, recovery);
  if (args.sink) {
    std::filesystem::path sink_dir = *args.sink;
    co_await pool.run([sink_dir, summary] { write_summary_file(sink_dir, summary); });
  }
  stream.finish(OrderedJson(summary));
}

// The process's exit status once the summary is out.
int exit_status(const ResultStreamWriter& stream, const JobToken& job, const ResultTally& tally) {
  if (int error = stream.failure()) {
    // A reader that closed its end (`| head -1`) knows why it stopped reading.
    if (error == EPIPE) return 1;
    throw Error(std::string("write result stream: ") + std::strerror(error));
  }
  // A run stopped early never ran part of its plan, however its finished
  // tasks went.
  if (job.is_cancelled()) return 1;
  return run_exit_status(tally);
}

// How the driver is put together over whichever fleet comes up: the run's
// plan, backend, observer and result stream, the same on every fleet.
std::function<DriverParts(const Fleet&)> driver_parts(const DrovarArgs& args,
                                                      const RunSettings& settings,
                                                      std::shared_ptr<RunBackend> backend,
                                                      std::shared_ptr<Observer> observer,
                                                      std::shared_ptr<ResultStreamWriter> stream) {
  PlanSource plan{args.script, args.python.string(), args.script_args, run_pythonpath(settings),
                  job_environment(job_facts(args, settings))};
  return [plan = std::move(plan), backend = std::move(backend), observer = std::move(observer),
          stream = std::move(stream), retries = args.retries,
          cap = settings.inflight_cap](const Fleet& fleet) {
    return DriverParts{
        std::make_shared<const TaskRunParts>(task_run_parts(fleet, backend, observer, retries)),
        fleet.job, plan, stream, cap};
  };
}

// The plan run over the fleet, then every result handed to the sink made
// durable and the final checkpoint written, also after a failed run, whose
// own error is then the one thrown.
asio::awaitable<DriverOutcome> run_plan(const DrovarArgs& args, const RunSettings& settings,
                                        std::optional<TorchrunPlacement> placement,
                                        const JobToken& job, BlockingPool& pool,
                                        DurableState& durable,
                                        std::function<DriverParts(const Fleet&)> parts) {
  DriverOutcome outcome;
  std::optional<Error> failure;
  try {
    FleetConfig config = fleet_config(args, settings);
    if (durable.store) {
      config.attempt_registry = attempt_registry(*durable.store->client, args.lease_ttl_ms);
    }
    outcome = co_await with_context_async(
        "run fleet", run_fleet(std::move(config), std::move(placement), job, std::move(parts)));
  } catch (...) {
    failure = current_error();
  }
  co_await close_durable_state(durable, pool, failure.has_value());
  if (failure) throw std::move(*failure);
  co_return outcome;
}

// Everything between the interrupt watcher's start and its stop.
// `closing_note` gets the line the run ends its log with, if any.
asio::awaitable<int> run_with_job_token(const DrovarArgs& args, const RunSettings& settings,
                                        const JobToken& job,
                                        std::optional<std::string>& closing_note) {
  check_run_rules(args, settings);
  std::optional<TorchrunPlacement> placement = torchrun_placement(settings);
  if (placement && !placement->is_driver()) {
    // A worker rank only hosts slots: results, the sink, the summary,
    // observation and the exit status are rank 0's.
    co_await with_context_async("run fleet",
                                run_worker_rank(co_await asio::this_coro::executor,
                                                fleet_config(args, settings), *placement, job));
    co_return 0;
  }

  // Durable file work never runs on the runtime's threads. Declared before
  // everything that hands it work, so it outlives them.
  BlockingPool pool;
  DurableState durable;
  if (args.sink) co_await open_durable_state(args, settings, job, pool, durable);
  std::shared_ptr<Observer> observer = open_observer(args, settings);
  std::shared_ptr<ResultStreamWriter> stream = open_result_stream(settings, job);
  std::shared_ptr<RunBackend> backend = co_await open_backend(args, settings, job, pool, durable);

  DriverOutcome outcome = co_await run_plan(
      args, settings, placement, job, pool, durable,
      driver_parts(args, settings, backend, observer, stream));
  co_await write_summary(args, durable, outcome, pool, *stream);
  if (durable.store) co_await durable.store->process->stop();
  closing_note = skipped_failures_note(durable.skipped_failures);
  co_return exit_status(*stream, job, outcome.tally);
}

}  // namespace

asio::awaitable<int> run_command(const DrovarArgs& args) {
  // Settings first: computed once and handed down as values, to the slots
  // and to every child through its spawn options.
  RunSettings settings = derive_run_settings(args, process_env());

  // The job token and its Ctrl-C watcher exist before any process or actor, so
  // an interrupt at any later point cancels the job instead of killing it.
  JobToken job;
  auto watcher = InterruptWatcher::start(co_await asio::this_coro::executor, job);

  std::exception_ptr failure;
  int status = 1;
  std::optional<std::string> closing_note;
  try {
    status = co_await run_with_job_token(args, settings, job, closing_note);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await watcher.stop();
  if (failure) std::rethrow_exception(failure);
  if (auto signal = watcher.received_signal()) {
    kLog.warn("run interrupted: tasks not yet started were not run", {{"signal", *signal}});
  }
  // Last, where it is seen: earlier failures this run left as they were.
  if (closing_note) std::cerr << *closing_note << '\n' << std::flush;
  co_return status;
}

}  // namespace drovar
