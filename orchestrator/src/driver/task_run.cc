#include "driver/task_run.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "executor/run_mapping.h"
#include "messaging/ask.h"
#include "worker/worker_messages.h"

namespace drovar {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr log::Target kLog("tressel_drovar::driver");

std::string debug_form(const std::optional<std::string>& value) {
  return value ? "Some(" + drovar::quoted(*value) + ")" : "None";
}

// The driver's own label for a slot, the same in every observation line and
// on the results it completes; a slot's own results carry its worker id.
std::string worker_label(std::size_t slot) { return "w" + std::to_string(slot); }

TaskResult cancelled(const Dispatch& d) {
  TaskResult r = TaskResult::cancelled_result(d.task_id);
  stamp(r, d.run_id, d.lease_epoch);
  return r;
}

TaskResult infra_failure(const Dispatch& d, std::string error, std::uint32_t infra_retries) {
  TaskResult r = TaskResult::failure(d.task_id, std::move(error), std::nullopt, "infra",
                                     d.started_at, ErrorKind::kInfra, true);
  r.infra_retries = infra_retries;
  stamp(r, d.run_id, d.lease_epoch);
  return r;
}

// Tells the observer, when there is one, how the task ended. Called while the
// slot is still held, so the loads it shows still count this task.
// `cost` is what the slot measured running it, when it ran.
TaskResult observed(const TaskRunParts& context, TaskResult result,
                    std::optional<TaskCost> cost = std::nullopt) {
  if (context.observer) {
    context.observer->task_finished(result.task_id, result.ok, result.cancelled, result.error,
                                    context.scheduler->loads_snapshot(), cost);
  }
  return result;
}

// Asks `slot` to execute and waits for as long as the slot lives. The ask's
// time limit is the period of a liveness check, not a bound on the task: a
// slot that still lives is still running the task, and one ask keeps
// waiting for its reply however long that takes (asking again would queue
// another copy of the task's arguments in the slot's mailbox). A slot whose
// actor died fails the ask at once, a lost node does too, and a slot death
// watch has quarantined ends the wait at the next check.
asio::awaitable<AskOutcome> ask_while_slot_lives(const TaskRunParts& context, std::size_t slot,
                                                 const mesh::Message& request,
                                                 const std::string& task_id,
                                                 const CancelToken& run_token) {
  auto slot_lost = [&]() -> asio::awaitable<void> {
    asio::steady_timer check(co_await asio::this_coro::executor);
    for (;;) {
      check.expires_after(context.execute_ask_limit);
      co_await check.async_wait(asio::use_awaitable);
      if (context.scheduler->is_quarantined(slot)) co_return;
      kLog.debug("execute ask still waiting; slot alive", {{"task_id", task_id}, {"worker", slot}});
    }
  };
  auto raced = co_await (ask_racing_job(context.node, context.slots[slot].ref, request,
                                        kUnboundedAskLimit, run_token) ||
                         slot_lost());
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return AskOutcome{false, std::nullopt,
                       Error("slot " + std::to_string(slot) + " was lost while running the task")};
}

}  // namespace

std::string invalid_identity_message(const TaskResult& returned, const std::string& expected_run_id,
                                     std::uint64_t expected_epoch) {
  return "worker returned invalid Run identity: run=" + debug_form(returned.run_id) +
         ", attempt=" + debug_form(returned.attempt_id) +
         ", epoch=" + std::to_string(returned.lease_epoch) + " (expected run=" + expected_run_id +
         ", epoch=" + std::to_string(expected_epoch) +
         "); worker error=" + debug_form(returned.error) +
         "; traceback=" + debug_form(returned.traceback);
}

namespace {

// The Execute request, packed once and kept for re-asks; the task's own copy
// of its arguments goes as soon as it is encoded.
mesh::Message execute_request(TaskExpr task, std::uint64_t lease_epoch) {
  std::string task_json =
      with_context("encode task", [&] { return to_compact(std::move(task).into_json()); });
  return {std::string(kWorkerCommandTag),
          pack(WorkerCommand(ExecuteCommand{std::move(task_json), lease_epoch}))};
}

// Places the task (on its sticky slot only, once it has one) and announces
// the slot to the observer. Either the slot to ask, held, or the result the
// task ends with: cancelled, or an infra failure when no slot may run it.
asio::awaitable<std::variant<SlotScheduler::SlotGuard, TaskResult>> place_task(
    const TaskRunParts& context, const Dispatch& d, std::optional<std::size_t> sticky,
    std::uint32_t attempt, const CancelToken& run_token) {
  auto placement = co_await context.scheduler->place(sticky, run_token);
  if (std::holds_alternative<SlotScheduler::PlacementCancelled>(placement)) {
    co_return cancelled(d);
  }
  if (std::holds_alternative<SlotScheduler::AllQuarantined>(placement)) {
    kLog.error("", {{"task_id", d.task_id}, {"err", "all worker slots quarantined"}});
    co_return infra_failure(d, "infra: all worker slots quarantined", attempt);
  }
  if (auto* sticky_lost = std::get_if<SlotScheduler::StickyQuarantined>(&placement)) {
    std::string reason = "sticky slot " + std::to_string(sticky_lost->slot) +
                         " quarantined after contact (refuse cross-slot re-execute)";
    kLog.warn("", {{"task_id", d.task_id}, {"err", reason}});
    co_return infra_failure(d, "infra: " + reason, attempt);
  }
  auto guard = std::move(std::get<SlotScheduler::Placed>(placement).guard);
  std::size_t slot = guard.slot();
  if (context.observer) {
    context.observer->task_assigned(d.task_id, worker_label(slot), slot, attempt,
                                    context.scheduler->loads_snapshot());
  }
  if (slot >= context.slots.size()) {
    throw Error("worker index " + std::to_string(slot) + " out of range");
  }
  if (context.observer) context.observer->task_running(d.task_id);
  co_return std::move(guard);
}

// What a slot answered an Execute ask that was not cancelled: the result's
// text, or why the ask failed (and may be asked again).
struct SlotAnswer {
  std::optional<std::string> result_text;
  std::string failure;
  std::optional<TaskCost> cost;  // what the slot measured, with a result
};

SlotAnswer read_answer(AskOutcome outcome) {
  auto failed = [](std::string why) {
    return SlotAnswer{std::nullopt, std::move(why), std::nullopt};
  };
  if (outcome.error) return failed(outcome.error->render());
  std::optional<WorkerReply> reply;
  try {
    reply = unpack_worker_reply(outcome.reply->bytes);
  } catch (const Error& e) {
    return failed(e.render());
  }
  auto* result = std::get_if<ResultReply>(&*reply);
  if (!result) return failed("unexpected Bye on Execute");
  return {std::move(result->result), {}, result->cost};
}

}  // namespace

TaskResult accept_result(const Dispatch& d, std::string text, std::uint32_t attempt,
                         std::size_t slot, ValueReading reading) {
  TaskResult result = with_context(
      "decode result", [&] { return TaskResult::from_received_text(std::move(text), reading); });
  bool unchanged = true;
  if (attempt > 0) {
    kLog.debug("infra retry succeeded",
               {{"task_id", d.task_id}, {"attempt", attempt}, {"worker", slot}});
    result.infra_retries = attempt;
    unchanged = false;
  }
  if (!result.worker) {
    result.worker = worker_label(slot);
    unchanged = false;
  }
  if (result.run_id != d.run_id || result.lease_epoch != d.lease_epoch || !result.attempt_id) {
    TaskResult replaced = TaskResult::failure(
        d.task_id, invalid_identity_message(result, d.run_id, d.lease_epoch), std::nullopt,
        worker_label(slot), d.started_at, ErrorKind::kInfra, true);
    stamp(replaced, d.run_id, d.lease_epoch);
    return replaced;
  }
  if (!unchanged) result.received_text.reset();
  return result;
}

asio::awaitable<TaskRunEnd> run_task(std::shared_ptr<const TaskRunParts> context, TaskExpr task) {
  // With a sink the Run's lease comes from the store, and the dispatch runs
  // under the lease keeper's token, so that a lost lease stops waiting for
  // a result that could only be fenced.
  LeaseAcquisition acquired = co_await context->backend->acquire(task.id);
  if (std::holds_alternative<HeldElsewhere>(acquired)) co_return SetAside{std::move(task)};
  if (std::holds_alternative<DoneElsewhere>(acquired)) co_return SettledElsewhere{};
  LeaseGrant lease = std::move(std::get<LeaseGrant>(acquired));
  // Only a task that runs here waits for a slot here: one another driver
  // holds or finished is never counted in this driver's progress.
  if (context->observer) context->observer->task_queued(task.id);
  const CancelToken& run_token = lease.run_token;
  Dispatch d{task.id, lease.run_id, lease.epoch, unix_seconds_now()};
  const mesh::Message request = execute_request(std::move(task), d.lease_epoch);

  std::optional<std::size_t> sticky;
  std::optional<std::string> last_error;
  for (std::uint32_t attempt = 0; attempt <= context->retries; ++attempt) {
    if (run_token.is_cancelled()) co_return observed(*context, cancelled(d));
    auto placed = co_await place_task(*context, d, sticky, attempt, run_token);
    if (auto* ended = std::get_if<TaskResult>(&placed)) co_return observed(*context, *ended);
    auto guard = std::move(std::get<SlotScheduler::SlotGuard>(placed));
    std::size_t slot = guard.slot();
    sticky = slot;  // from here on only this slot may run the task

    AskOutcome outcome =
        co_await ask_while_slot_lives(*context, slot, request, d.task_id, run_token);
    if (outcome.cancelled) {
      guard.release();
      co_return observed(*context, cancelled(d));
    }
    SlotAnswer answer = read_answer(std::move(outcome));
    if (!answer.result_text) {
      kLog.warn("infra retry: worker ask failed (sticky-only re-ask)", {{"task_id", d.task_id},
                                                                        {"attempt", attempt},
                                                                        {"worker", slot},
                                                                        {"error", answer.failure}});
      last_error = std::move(answer.failure);
      context->scheduler->record_infra_failure(slot);
      guard.release();
      continue;
    }
    TaskResult result = accept_result(d, std::move(*answer.result_text), attempt, slot,
                                      context->backend->value_reading());
    context->scheduler->record_success(slot);
    result = observed(*context, std::move(result), answer.cost);
    guard.release();
    co_return result;
  }
  co_return observed(*context,
                     infra_failure(d, "infra retries exhausted: " + last_error.value_or("unknown"),
                                   context->retries));
}

}  // namespace drovar
