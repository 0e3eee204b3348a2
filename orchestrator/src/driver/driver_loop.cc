#include "driver/driver_loop.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <iterator>
#include <map>
#include <utility>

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
  enum class Kind { kTaskEnded, kPlanEntry, kCancelled, kSetAsideSettled };
  Kind kind = Kind::kCancelled;
  std::string task_id;                    // kTaskEnded
  std::optional<TaskRunEnd> end;          // kTaskEnded: how it ended, or
  std::optional<Error> error;             // kTaskEnded, kSetAsideSettled: the run's fatal error
  std::optional<PlanStream::Task> entry;  // kPlanEntry: nothing at the end of the plan
  std::vector<std::string> again;         // kSetAsideSettled: the set-aside tasks to run here
};

using EventChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;
using RequestChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The loop's tasks, from the plan child or a list handed over up front, read
// in the same way so the loop cannot tell them apart.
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

  static std::shared_ptr<TaskFeed> open(const asio::any_io_executor& ex, TaskOrigin origin) {
    auto feed = std::make_shared<TaskFeed>();
    if (auto* preset = std::get_if<std::vector<TaskExpr>>(&origin)) {
      feed->preset.assign(std::make_move_iterator(preset->begin()),
                          std::make_move_iterator(preset->end()));
    } else {
      feed->plan = std::make_shared<PlanStream>(PlanStream::start(ex, std::get<PlanSource>(origin)));
    }
    return feed;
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

asio::awaitable<void> run_and_report(std::shared_ptr<const TaskRunParts> runs, TaskExpr task,
                                     std::shared_ptr<EventChannel> events) {
  Event event;
  event.kind = Event::Kind::kTaskEnded;
  event.task_id = task.id;
  try {
    event.end = co_await run_task(std::move(runs), std::move(task));
  } catch (...) {
    event.error = current_error();
  }
  boost::system::error_code ignored;  // a closed channel: the loop already ended with an error
  co_await events->async_send(boost::system::error_code{}, std::move(event),
                              asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> settle_set_aside(std::shared_ptr<RunBackend> backend,
                                       std::shared_ptr<EventChannel> events) {
  Event event;
  event.kind = Event::Kind::kSetAsideSettled;
  try {
    event.again = co_await backend->settle_set_aside();
  } catch (...) {
    event.error = current_error();
  }
  boost::system::error_code ignored;  // a closed channel: the loop already ended with an error
  co_await events->async_send(boost::system::error_code{}, std::move(event),
                              asio::redirect_error(asio::use_awaitable, ignored));
}

// One run of the loop: its helpers, its counters and the handling of each
// event, so that the loop itself reads as wait, handle, repeat.
class DriverLoop {
 public:
  DriverLoop(const asio::any_io_executor& ex, DriverParts parts)
      : ex_(ex),
        parts_(std::move(parts)),
        cap_(std::min<std::uint64_t>(parts_.runs->scheduler->capacity(),
                                     std::max<std::uint64_t>(parts_.inflight_cap, 1))),
        // Room for every task run's report, the one outstanding plan entry
        // and the cancellation, so no sender ever waits on the loop.
        events_(std::make_shared<EventChannel>(ex, cap_ + 4)),
        requests_(std::make_shared<RequestChannel>(ex, 1)),
        stop_cancel_forward_(parts_.job.child()) {}

  asio::awaitable<DriverOutcome> run() {
    start_helpers();
    for (;;) {
      request_plan_entry();
      dispatch_again();
      settle_set_aside_when_due();
      if (fatal_ || (plan_finished_ && in_flight_ == 0 && !settling_ && again_.empty())) break;
      Event event = co_await events_->async_receive(asio::use_awaitable);
      switch (event.kind) {
        case Event::Kind::kTaskEnded:
          co_await task_ended(std::move(event));
          break;
        case Event::Kind::kPlanEntry:
          co_await plan_entry(std::move(event.entry));
          break;
        case Event::Kind::kCancelled:
          job_cancelled();
          break;
        case Event::Kind::kSetAsideSettled:
          set_aside_settled(std::move(event));
          break;
      }
    }
    stop_helpers();
    if (fatal_) throw std::move(*fatal_);
    co_return std::move(outcome_);
  }

 private:
  Observer* observer() const { return parts_.runs->observer.get(); }

  // The plan reader, the fleet snapshots and the cancellation forwarder.
  void start_helpers() {
    feed_ = TaskFeed::open(ex_, std::move(parts_.tasks));
    asio::co_spawn(ex_, pump_plan(feed_, requests_, events_),
                   log::log_escaped(kLog, "driver task failed"));
    if (parts_.runs->observer) {
      // On a strand of its own: the snapshot timer races the stop token.
      asio::co_spawn(asio::make_strand(ex_),
                     observe_fleet(parts_.runs->observer, parts_.runs->scheduler,
                                   snapshots_end_.token),
                     log::log_escaped(kLog, "fleet snapshot task failed"));
    }
    asio::co_spawn(ex_, forward_cancellation(stop_cancel_forward_, events_),
                   log::log_escaped(kLog, "driver task failed"));
  }

  // Whatever is still running or reading belongs to no one now.
  void stop_helpers() {
    // Before the results are handed back: no snapshot after the loop.
    snapshots_end_.token.cancel();
    if (observer()) observer()->run_ended();
    stop_cancel_forward_.cancel();
    requests_->close();
    feed_->close();
    events_->close();
  }

  // Asks for the next plan entry while there is room and no entry is asked
  // for yet, so the plan advances only as fast as the loop dispatches.
  void request_plan_entry() {
    if (plan_finished_ || plan_requested_ || in_flight_ >= cap_ || parts_.job.is_cancelled()) {
      return;
    }
    requests_->try_send(boost::system::error_code{});
    plan_requested_ = true;
  }

  asio::awaitable<void> task_ended(Event event) {
    --in_flight_;
    if (event.error) {
      fatal_ = event.error->with_context("task " + event.task_id + " failed");
      co_return;
    }
    if (auto* aside = std::get_if<SetAside>(&*event.end)) {
      set_aside_.emplace(event.task_id, std::move(aside->task));
      co_return;
    }
    // Another driver's result: its line and its count are in that driver's sink.
    if (std::holds_alternative<SettledElsewhere>(*event.end)) co_return;
    TaskResult& result = std::get<TaskResult>(*event.end);
    parts_.results->write(result);
    // Waits while the backend is behind: the loop takes no new work until
    // the result has a place in its queue.
    std::optional<Error> refused;
    try {
      co_await parts_.runs->backend->submit(result);
    } catch (...) {
      refused = current_error();
    }
    if (refused) {
      fatal_ = Error("sink enqueue: " + refused->render());
      co_return;
    }
    outcome_.tally.add(result);
    if (parts_.keep_results) outcome_.kept.push_back(std::move(result));
  }

  // Once the plan is done and nothing runs, the tasks other drivers held are
  // waited for: a task whose Run is settled only elsewhere is not this
  // driver's to leave unfinished. A cancelled job waits for none of them.
  void settle_set_aside_when_due() {
    if (!plan_finished_ || in_flight_ > 0 || settling_ || !again_.empty() || set_aside_.empty()) {
      return;
    }
    if (parts_.job.is_cancelled()) {
      set_aside_.clear();
      return;
    }
    settling_ = true;
    asio::co_spawn(ex_, settle_set_aside(parts_.runs->backend, events_),
                   log::log_escaped(kLog, "driver task failed"));
  }

  // Queues to run here again what came back to this driver; the rest was
  // settled elsewhere (or is left, the job cancelled). Set aside again, a
  // task is waited for again.
  void set_aside_settled(Event event) {
    settling_ = false;
    if (event.error) {
      fatal_ = std::move(*event.error);
      return;
    }
    auto waited = std::exchange(set_aside_, {});
    for (const std::string& id : event.again) {
      auto it = waited.find(id);
      if (it != waited.end()) again_.push_back(std::move(it->second));
    }
  }

  // Dispatches the tasks that came back, within the cap like any other.
  void dispatch_again() {
    if (parts_.job.is_cancelled()) again_.clear();
    while (!again_.empty() && in_flight_ < cap_) {
      dispatch(std::move(again_.front()));
      again_.pop_front();
    }
  }

  asio::awaitable<void> plan_entry(std::optional<PlanStream::Task> entry) {
    plan_requested_ = false;
    if (!entry) {
      plan_finished_ = true;
      if (observer()) observer()->plan_ended();
      co_return;
    }
    if (auto* error = std::get_if<Error>(&*entry)) {
      fatal_ = std::move(*error);
      co_return;
    }
    if (plan_finished_ || parts_.job.is_cancelled()) co_return;  // no new work after a cancel
    TaskExpr& task = std::get<TaskExpr>(*entry);
    // Settled earlier, or a repeated id: runs once.
    if (!co_await parts_.runs->backend->claim(task.id)) co_return;
    dispatch(std::move(task));
  }

  void dispatch(TaskExpr task) {
    ++in_flight_;
    // Each task run on a strand of its own: it races its ask against the job
    // token, and a race is only safe on a serialised executor.
    asio::co_spawn(asio::make_strand(ex_), run_and_report(parts_.runs, std::move(task), events_),
                   log::log_escaped(kLog, "driver task failed"));
  }

  void job_cancelled() {
    if (plan_finished_) return;
    kLog.debug("job cancel: stop accepting new plan tasks");
    plan_finished_ = true;
  }

  asio::any_io_executor ex_;
  DriverParts parts_;
  const std::uint64_t cap_;
  std::shared_ptr<EventChannel> events_;
  std::shared_ptr<RequestChannel> requests_;
  std::shared_ptr<TaskFeed> feed_;
  CancelToken stop_cancel_forward_;
  CancelOnExit snapshots_end_;  // the snapshot task never outlives the loop

  DriverOutcome outcome_;
  std::uint64_t in_flight_ = 0;
  bool plan_finished_ = false;
  bool plan_requested_ = false;
  // Tasks whose Runs other drivers held when they were dispatched, by id.
  std::map<std::string, TaskExpr> set_aside_;
  bool settling_ = false;  // a wait for the set-aside tasks is under way
  std::deque<TaskExpr> again_;  // set-aside tasks that came back, to dispatch
  std::optional<Error> fatal_;
};

}  // namespace

asio::awaitable<DriverOutcome> run_driver_loop(DriverParts parts) {
  DriverLoop loop(co_await asio::this_coro::executor, std::move(parts));
  co_return co_await loop.run();
}

}  // namespace drovar
