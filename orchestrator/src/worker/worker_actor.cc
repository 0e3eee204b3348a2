#include "worker/worker_actor.h"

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

mesh::Message result_reply(const TaskResult& result) {
  return {std::string(kWorkerReplyTag),
          pack(WorkerReply(ResultReply{to_compact(result.to_json())}))};
}

}  // namespace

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
    OrderedJson context = worker_context(worker_id_, process_env());
    host_ = PlanHostClient::start(ex_, settings_.plan_host, std::move(context), worker_id_);
  });
  co_return;
}

asio::awaitable<mesh::Message> WorkerActor::on_ask(mesh::ActorContext& ctx, mesh::Message request) {
  // An undecodable message fails the ask itself; the driver counts that as a
  // failed ask rather than a task result.
  WorkerCommand command = unpack_worker_command(request.bytes);
  if (auto* execute_command = std::get_if<ExecuteCommand>(&command)) {
    TaskResult result = co_await execute(execute_command->task, execute_command->lease_epoch);
    co_return result_reply(result);
  }
  co_await shutdown();
  co_return mesh::Message{std::string(kWorkerReplyTag), pack(WorkerReply(ByeReply{}))};
}

asio::awaitable<TaskResult> WorkerActor::execute(const std::string& task_json,
                                                 std::uint64_t lease_epoch) {
  TaskExpr task = with_context("decode task",
                               [&] { return task_from_plan_item(parse_ordered_json(task_json)); });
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
    SlotRunContext context{{worker_id_, settings_.plan_host.python, host_->relay_endpoint(),
                            host_->relay_token(), settings_.supervisor},
                           settings_.wardel_binary,
                           host_->scratch_dir(),
                           job_};
    result = co_await execute_task_run(ex_, std::move(context), task, lease_epoch);
  }
  // Results the slot builds itself (an unknown op, a Run that could not be
  // prepared or waited for) carry the dispatch's Run identity too, so the
  // driver can tell them from a stale execution instead of burying them.
  if (!result.run_id) stamp(result, task_run_id(run_job_id(), task.id), lease_epoch);
  cache_.store(key, result);
  co_return result;
}

asio::awaitable<void> WorkerActor::shutdown() {
  if (drained_) co_return;
  drained_ = true;
  if (host_) co_await host_->shutdown();
  if (on_drained_) on_drained_();
}

}  // namespace drovar
