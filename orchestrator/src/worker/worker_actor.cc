#include "worker/worker_actor.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>

#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"
#include "base/log.h"
#include "executor/run_execution.h"
#include "executor/run_mapping.h"

namespace drovar {
namespace asio = boost::asio;

namespace {

constexpr log::Target kLog("tressel_drovar::worker");

mesh::Message result_reply(std::string result_text, std::optional<TaskCost> cost) {
  return {std::string(kWorkerReplyTag),
          pack(WorkerReply(ResultReply{std::move(result_text), cost}))};
}

// Metering is on unless TRESSEL_SLOT_METER is "off" (a diagnostic switch, and
// the baseline of the sampling's benchmark); a memory limit needs it anyway.
bool metering_wanted(const TaskLimits& limits) {
  auto value = process_env()("TRESSEL_SLOT_METER");
  return limits.slot_memory_bytes || !value || *value != "off";
}

}  // namespace

std::string task_timed_out_message(const TaskLimits& limits) {
  return "task timed out after " + limits.timeout_text;
}

std::string unknown_op_message(const std::string& op) {
  return "unknown op " + drovar::quoted(op) + ": only op=execute (plan.py::execute) is supported";
}

WorkerActor::WorkerActor(asio::any_io_executor ex, SlotCoordinates coordinates,
                         std::string worker_id, SlotSettings settings, CancelToken job,
                         std::function<void()> on_drained)
    : ex_(std::move(ex)),
      coordinates_(coordinates),
      worker_id_(std::move(worker_id)),
      settings_(std::move(settings)),
      job_(std::move(job)),
      on_drained_(std::move(on_drained)) {}

asio::awaitable<void> WorkerActor::on_start(mesh::ActorContext& ctx) {
  with_context("initialize Drovar worker", [&] {
    OrderedJson context = worker_context(worker_id_, process_env(), settings_.job);
    host_ = PlanHostClient::start(ex_, settings_.plan_host, std::move(context), worker_id_,
                                  settings_.limits.max_result_bytes);
    if (metering_wanted(settings_.limits)) {
      meter_ = std::make_shared<SlotMeter>(
          coordinates_.flat, [host = std::weak_ptr<PlanHostClient>(host_)]() -> pid_t {
            auto h = host.lock();
            return h ? h->host_pid() : 0;
          },
          settings_.limits.slot_memory_bytes);
    }
  });
  co_return;
}

asio::awaitable<mesh::Message> WorkerActor::on_ask(mesh::ActorContext& ctx, mesh::Message request) {
  // An undecodable message fails the ask itself; the driver counts that as a
  // failed ask rather than a task result.
  WorkerCommand command = unpack_worker_command(request.bytes);
  // A task's arguments may be large: keep one copy, not the packed one too.
  std::string().swap(request.bytes);
  if (auto* execute_command = std::get_if<ExecuteCommand>(&command)) {
    std::string result_text =
        co_await execute(std::move(execute_command->task), execute_command->lease_epoch);
    co_return result_reply(std::move(result_text), std::exchange(last_cost_, std::nullopt));
  }
  co_await shutdown();
  co_return mesh::Message{std::string(kWorkerReplyTag), pack(WorkerReply(ByeReply{}))};
}

asio::awaitable<std::string> WorkerActor::execute(std::string task_json,
                                                 std::uint64_t lease_epoch) {
  // The text goes on to the Run as it is: its arguments are not decoded
  // here, nor kept twice.
  TaskExpr task = with_context("decode task", [&] {
    if (auto header = task_without_args(task_json)) return std::move(*header);
    TaskExpr whole = task_from_plan_item(parse_ordered_json(task_json));
    whole.args = OrderedJson::object();
    return whole;
  });
  last_cost_.reset();
  std::string key = idempotency_key(task.id, lease_epoch);
  if (auto cached = cache_.lookup(key)) {
    kLog.debug("infra idempotency: returning cached TaskResult",
               {{"task_id", task.id}, {"worker", worker_id_}});
    co_return *cached;
  }

  TaskResult result;
  if (task.op != "execute") {
    double now = unix_seconds_now();
    result = TaskResult::failure(task.id, unknown_op_message(task.op), std::nullopt, worker_id_,
                                 now, ErrorKind::kExecute, false);
  } else {
    // Without its arguments the task is small; the copy keeps its id here.
    result = co_await execute_within_limit(task, lease_epoch, std::move(task_json));
  }
  // Results the slot builds itself (an unknown op, a Run that could not be
  // prepared or waited for) carry the dispatch's Run identity too, so the
  // driver can tell them from a stale execution instead of burying them.
  if (!result.run_id) stamp(result, task_run_id(settings_.job.job_id, task.id), lease_epoch);
  std::string text = to_compact(result.to_json());
  cache_.store(key, result, text);
  co_return text;
}

asio::awaitable<TaskResult> WorkerActor::execute_within_limit(TaskExpr task,
                                                              std::uint64_t lease_epoch,
                                                              std::string task_json) {
  std::string task_id = task.id;
  // The Run's own token: the job's cancellation reaches it, and so do the
  // task's time and memory limits, without cancelling anything else.
  CancelToken run_token = job_.child();
  SlotRunContext context{{worker_id_, settings_.plan_host.python, host_->relay_endpoint(),
                          host_->relay_token(), settings_.supervisor,
                          settings_.limits.max_result_bytes},
                         settings_.wardel_binary,
                         host_->scratch_dir(),
                         run_token,
                         settings_.job.job_id};
  // Ends the Run and the host's request the way a time limit does; the plan
  // host goes and the slot's next task starts a fresh one.
  auto end_task = [run_token, host = host_, id = task_id]() {
    run_token.cancel();
    // execute() may be stuck in user code that ignores signals.
    host->abandon_task(id);
  };

  // Set on the meter's thread once the task passed the slot's memory limit;
  // the meter has already killed the host and everything it started.
  struct MemoryBreach {
    std::atomic<bool> hit{false};
    std::atomic<std::uint64_t> reached{0};
  };
  auto breach = std::make_shared<MemoryBreach>();
  if (meter_) {
    meter_->begin(task_id, [breach, end_task, ex = ex_](std::uint64_t reached) {
      breach->reached = reached;
      breach->hit = true;
      asio::post(ex, end_task);
    });
  }

  // A watchdog on its own strand ends the Run when the time limit passes;
  // the Run ends the watchdog when it finishes first.
  struct Watchdog {
    explicit Watchdog(const asio::any_io_executor& ex) : timer(asio::make_strand(ex)) {}
    asio::steady_timer timer;
    std::atomic<bool> fired{false};
  };
  std::shared_ptr<Watchdog> watchdog;
  if (settings_.limits.timeout) {
    watchdog = std::make_shared<Watchdog>(ex_);
    watchdog->timer.expires_after(*settings_.limits.timeout);
    watchdog->timer.async_wait([watchdog, end_task](boost::system::error_code ec) {
      if (ec) return;
      watchdog->fired = true;
      end_task();
    });
  }
  // The slot's first task starts the plan host here, beside its Run, rather
  // than when the Run's relay client connects: the two interpreters then
  // start at the same time instead of one after the other.
  if (!run_token.is_cancelled()) host_->prestart_host();
  double started_at = unix_seconds_now();
  TaskResult result =
      co_await execute_task_run(ex_, std::move(context), std::move(task), lease_epoch,
                                std::move(task_json));
  if (watchdog) {
    asio::post(watchdog->timer.get_executor(), [watchdog] { watchdog->timer.cancel(); });
  }
  // The last sample may itself find the host past the limit: the task that
  // left it there is the one that fails, not the next.
  if (meter_) last_cost_ = meter_->finish();
  if (job_.is_cancelled()) co_return result;
  if (breach->hit) {
    // Killed, perhaps by the last reading after the task's request was over:
    // the next task must find a fresh host, not this one's death.
    co_await host_->discard_host();
    std::string message =
        slot_memory_exceeded_message(*settings_.limits.slot_memory_bytes, breach->reached);
    kLog.warn("task exceeded the slot memory limit", {{"task_id", task_id},
                                                      {"worker", worker_id_},
                                                      {"reached", format_byte_size(breach->reached)}});
    result = TaskResult::failure(task_id, message, std::nullopt, worker_id_, started_at,
                                 ErrorKind::kExecute, false);
  } else if (watchdog && watchdog->fired && !result.ok) {
    std::string message = task_timed_out_message(settings_.limits);
    kLog.warn("task timed out", {{"task_id", task_id}, {"worker", worker_id_}});
    result = TaskResult::failure(task_id, message, std::nullopt, worker_id_, started_at,
                                 ErrorKind::kExecute, false);
  }
  co_return result;
}

asio::awaitable<void> WorkerActor::shutdown() {
  if (drained_) co_return;
  drained_ = true;
  if (host_) co_await host_->shutdown();
  if (on_drained_) on_drained_();
}

}  // namespace drovar
