#include "driver/driver_loop.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

#include "base/error.h"
#include "base/log.h"
#include "driver/task_run.h"

namespace drovar {
namespace asio = boost::asio;

namespace {

constexpr log::Target kLog("tressel_drovar::driver");

// Everything the loop waits for arrives as one event on one channel, so the
// loop never races receives against each other (a raced receive can lose what
// it received).
struct Event {
  enum class Kind { kTaskEnded, kPlanEntry, kCancelled };
  Kind kind = Kind::kCancelled;
  std::string task_id;                    // kTaskEnded
  std::optional<TaskResult> result;       // kTaskEnded: its result, or
  std::optional<Error> error;             // kTaskEnded: the run's fatal error
  std::optional<PlanStream::Task> entry;  // kPlanEntry: nothing at the end of the plan
};

using EventChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;
using RequestChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Where the loop's tasks come from: the plan child, or a list handed over up
// front (check mode), read in the same way so the loop cannot tell them apart.
struct TaskFeed {
  std::shared_ptr<PlanStream> plan;  // null with a preset list
  std::deque<TaskExpr> preset;

  asio::awaitable<std::optional<PlanStream::Task>> next() {
    if (plan) co_return co_await plan->next_task();
    if (preset.empty()) co_return std::nullopt;
    PlanStream::Task task = std::move(preset.front());
    preset.pop_front();
    co_return task;
  }
  void close() {
    if (plan) plan->close();
  }
};

// Reads one plan entry per request, so the plan advances only as fast as the
// loop dispatches.
asio::awaitable<void> pump_plan(std::shared_ptr<TaskFeed> feed,
                                std::shared_ptr<RequestChannel> requests,
                                std::shared_ptr<EventChannel> events) {
  while (true) {
    boost::system::error_code ec;
    co_await requests->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto entry = co_await feed->next();
    bool end = !entry.has_value();
    Event event;
    event.kind = Event::Kind::kPlanEntry;
    event.entry = std::move(entry);
    co_await events->async_send(boost::system::error_code{}, std::move(event),
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec || end) co_return;
  }
}

// Cancels a token when the loop is left by any path, so the snapshot task
// never outlives the run it describes.
struct CancelOnExit {
  CancelToken token;
  ~CancelOnExit() { token.cancel(); }
};

// Owns the observer for as long as the snapshots run.
asio::awaitable<void> observe_fleet(std::shared_ptr<Observer> observer,
                                    std::shared_ptr<SlotScheduler> scheduler, CancelToken stop) {
  co_await observer->run_snapshots([scheduler] { return scheduler->loads_snapshot(); },
                                   std::move(stop));
}

asio::awaitable<void> forward_cancellation(JobToken job, std::shared_ptr<EventChannel> events) {
  co_await job.wait();
  Event cancelled;
  cancelled.kind = Event::Kind::kCancelled;
  events->try_send(boost::system::error_code{}, std::move(cancelled));
}

asio::awaitable<void> run_and_report(std::shared_ptr<DriverContext> context, TaskExpr task,
                                     std::shared_ptr<EventChannel> events) {
  Event event;
  event.kind = Event::Kind::kTaskEnded;
  event.task_id = task.id;
  try {
    event.result = co_await run_task(context, std::move(task));
  } catch (...) {
    event.error = current_error();
  }
  boost::system::error_code ignored;  // a closed channel: the loop already ended with an error
  co_await events->async_send(boost::system::error_code{}, std::move(event),
                              asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

asio::awaitable<DriverOutcome> run_driver_loop(std::shared_ptr<DriverContext> context) {
  auto ex = co_await asio::this_coro::executor;
  // Leases from a coordinator are only released, and their results only
  // committed, by a coordinated writer; anything else would hold every Run's
  // lease until the end of the job and store nothing.
  if (context->leases && context->leases->coordinated() &&
      !(context->sink_writer && context->sink_writer->coordinated())) {
    throw Error("RunCoordinator requires a coordinated sink writer");
  }
  const std::uint64_t cap = std::min<std::uint64_t>(
      context->scheduler->capacity(), std::max<std::uint64_t>(context->inflight_cap, 1));

  // Room for every task run's report, the one outstanding plan entry and the
  // cancellation, so no sender ever waits on the loop.
  auto events = std::make_shared<EventChannel>(ex, cap + 4);
  auto requests = std::make_shared<RequestChannel>(ex, 1);
  auto feed = std::make_shared<TaskFeed>();
  if (context->tasks) {
    feed->preset.assign(context->tasks->begin(), context->tasks->end());
  } else {
    feed->plan = std::make_shared<PlanStream>(PlanStream::start(ex, context->plan));
  }
  CancelToken stop_cancel_forward = context->job.child();
  asio::co_spawn(ex, pump_plan(feed, requests, events),
                 log::log_escaped(kLog, "driver task failed"));
  CancelOnExit snapshots_end;
  const CancelToken& stop_snapshots = snapshots_end.token;
  if (context->observer) {
    // On a strand of its own: the snapshot timer races the stop token.
    asio::co_spawn(asio::make_strand(ex),
                   observe_fleet(context->observer, context->scheduler, stop_snapshots),
                   log::log_escaped(kLog, "fleet snapshot task failed"));
  }
  asio::co_spawn(ex, forward_cancellation(stop_cancel_forward, events),
                 log::log_escaped(kLog, "driver task failed"));

  // Ids not to dispatch: those resume and reconciliation settled, and every
  // id dispatched in this run.
  std::shared_ptr<DoneSet> done = context->done ? context->done : std::make_shared<DoneSet>();
  DriverOutcome outcome;
  std::uint64_t in_flight = 0;
  bool plan_finished = false;
  bool plan_requested = false;
  std::optional<Error> fatal;

  while (!fatal && !(plan_finished && in_flight == 0)) {
    if (!plan_finished && !plan_requested && in_flight < cap && !context->job.is_cancelled()) {
      requests->try_send(boost::system::error_code{});
      plan_requested = true;
    }
    Event event = co_await events->async_receive(asio::use_awaitable);
    switch (event.kind) {
      case Event::Kind::kTaskEnded:
        --in_flight;
        if (event.error) {
          fatal = event.error->with_context("task " + event.task_id + " failed");
          break;
        }
        context->results->write(*event.result);
        if (context->sink_writer) {
          // Waits while the writer is behind: the loop takes no new work
          // until the result has a place in the queue.
          std::optional<Error> refused;
          try {
            co_await context->sink_writer->submit(*event.result);
          } catch (...) {
            refused = current_error();
          }
          if (refused) {
            fatal = Error("sink enqueue: " + refused->render());
            break;
          }
        }
        outcome.tally.add(*event.result);
        if (context->keep_results) outcome.kept.push_back(std::move(*event.result));
        break;
      case Event::Kind::kPlanEntry: {
        plan_requested = false;
        if (!event.entry) {
          plan_finished = true;
          if (context->observer) context->observer->plan_ended();
          break;
        }
        if (auto* error = std::get_if<Error>(&*event.entry)) {
          fatal = std::move(*error);
          break;
        }
        if (plan_finished || context->job.is_cancelled()) break;  // no new work after a cancel
        TaskExpr& task = std::get<TaskExpr>(*event.entry);
        if (!done->insert(task.id)) {  // settled earlier, or a repeated id: runs once
          if (context->checkpoint) {
            context->checkpoint->add_skipped(1);
            if (context->checkpoint->is_due()) {
              auto checkpoint = context->checkpoint;
              // Best-effort progress: a failed write is dropped and retried later.
              co_await context->pool->run([checkpoint] { checkpoint->flush_if_due(); });
            }
          }
          break;
        }
        if (context->observer) context->observer->task_queued(task.id);
        if (context->checkpoint) context->checkpoint->record_dispatched();
        ++in_flight;
        // Each task run on a strand of its own: it races its ask against the job
        // token, and a race is only safe on a serialised executor.
        asio::co_spawn(asio::make_strand(ex), run_and_report(context, std::move(task), events),
                       log::log_escaped(kLog, "driver task failed"));
        break;
      }
      case Event::Kind::kCancelled:
        if (!plan_finished) {
          kLog.debug("job cancel: stop accepting new plan tasks");
          plan_finished = true;
        }
        break;
    }
  }

  // Whatever is still running or reading belongs to no one now.
  stop_snapshots.cancel();  // before the results are handed back: no snapshot after the loop
  if (context->observer) context->observer->run_ended();
  stop_cancel_forward.cancel();
  requests->close();
  feed->close();
  events->close();
  if (fatal) throw std::move(*fatal);
  co_return outcome;
}

asio::awaitable<DriverOutcome> drive_fleet(Fleet fleet, std::shared_ptr<DriverContext> context) {
  context->node = fleet.node;
  context->slots = fleet.slots;
  context->scheduler = fleet.scheduler;
  context->job = fleet.job;
  DriverOutcome outcome;
  std::optional<Error> failure;
  try {
    outcome = co_await run_driver_loop(context);
  } catch (...) {
    failure = current_error();
  }
  co_await teardown_fleet(fleet, !failure);
  if (failure) throw std::move(*failure);
  co_return outcome;
}

}  // namespace drovar
