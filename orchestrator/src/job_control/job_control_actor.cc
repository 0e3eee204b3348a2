#include "job_control/job_control_actor.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.h"
#include "base/log.h"
#include "messaging/ask.h"

namespace drovar {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr log::Target kLog("tressel_drovar::job_control");

mesh::Message command_message(const JobControlCommand& command) {
  return {std::string(kJobControlCommandTag), pack(command)};
}

mesh::Message reply_message(const JobControlReply& reply) {
  return {std::string(kJobControlReplyTag), pack(reply)};
}

asio::awaitable<void> cancel_one(std::shared_ptr<mesh::Node> node, std::string name) {
  auto ref = node->resolve(name);
  if (!ref) {
    kLog.warn("job cancel resolve failed",
              {{"name", name}, {"error", "actor " + name + " is not registered"}});
    co_return;
  }
  std::optional<Error> failure;
  std::optional<mesh::Message> reply;
  try {
    reply = co_await ask_with_limit(node, *ref, command_message(CancelCommand{}), kCancelAskLimit);
  } catch (...) {
    failure = current_error();
  }
  if (failure) {
    kLog.warn("job cancel ask failed", {{"name", name}, {"error", failure->render()}});
    co_return;
  }
  try {
    auto decoded = unpack_job_control_reply(reply->bytes);
    if (auto* ack = std::get_if<AckReply>(&decoded)) {
      kLog.debug("job cancel broadcast ok", {{"name", name}, {"already", ack->already}});
      co_return;
    }
  } catch (const Error&) {
    // Falls through to the unexpected-reply note.
  }
  kLog.debug("job cancel unexpected reply", {{"name", name}});
}

}  // namespace

std::string job_control_name(std::uint64_t index) {
  return "drovar/job_control/" + std::to_string(index);
}

JobControlActor::JobControlActor(JobToken job, std::shared_ptr<SlotScheduler> scheduler,
                                 CancelToken closing)
    : job_(std::move(job)), scheduler_(std::move(scheduler)), closing_(std::move(closing)) {}

asio::awaitable<mesh::Message> JobControlActor::on_ask(mesh::ActorContext& ctx,
                                                       mesh::Message request) {
  JobControlCommand command = unpack_job_control_command(request.bytes);
  if (std::holds_alternative<CancelCommand>(command)) {
    bool already = job_.is_cancelled();
    if (!already) {
      kLog.warn("job control: cancelling shared job token");
      job_.cancel();
    }
    co_return reply_message(AckReply{already});
  }
  const auto& watch = std::get<WatchSlotCommand>(command);
  mesh::ActorId actor{watch.actor_hi, watch.actor_lo};
  {
    std::lock_guard lock(mu_);
    watched_[actor] = watch.slot;
  }
  try {
    ctx.node().watch(ctx.self(), actor);
    kLog.debug("DeathWatch registered", {{"actor_id", actor.to_string()}, {"slot", watch.slot}});
  } catch (const std::exception& e) {
    kLog.warn("DeathWatch register failed",
              {{"actor_id", actor.to_string()}, {"slot", watch.slot}, {"error", e.what()}});
  }
  co_return reply_message(WatchedReply{});
}

asio::awaitable<void> JobControlActor::on_terminated(mesh::ActorContext& ctx, mesh::ActorId dead,
                                                     std::string reason) {
  if (closing_.is_cancelled()) co_return;
  std::optional<std::uint64_t> slot;
  {
    std::lock_guard lock(mu_);
    if (auto it = watched_.find(dead); it != watched_.end()) slot = it->second;
  }
  if (!slot) co_return;
  kLog.warn("DeathWatch: local worker terminated → quarantine",
            {{"dead_id", dead.to_string()}, {"slot", *slot}, {"reason", reason}});
  if (scheduler_) scheduler_->force_quarantine(*slot);
}

asio::awaitable<void> register_local_slots(std::shared_ptr<mesh::Node> node,
                                           mesh::ActorRef job_control,
                                           std::vector<WatchedSlot> slots) {
  for (const auto& slot : slots) {
    co_await ask_with_limit(
        node, job_control,
        command_message(WatchSlotCommand{slot.flat, slot.actor.hi, slot.actor.lo}),
        kWatchSlotAskLimit);
  }
}

asio::awaitable<void> broadcast_cancel(std::shared_ptr<mesh::Node> node, std::uint64_t world_size) {
  auto ex = co_await asio::this_coro::executor;
  std::uint64_t n = std::max<std::uint64_t>(world_size, 1);
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto done = std::make_shared<Done>(ex, n);
  for (std::uint64_t i = 0; i < n; ++i) {
    asio::co_spawn(asio::make_strand(ex), cancel_one(node, job_control_name(i)),
                   [done](std::exception_ptr e) {
                     log::log_escaped(kLog, "job control task failed")(e);
                     done->try_send(boost::system::error_code{});
                   });
  }
  for (std::uint64_t i = 0; i < n; ++i) co_await done->async_receive(asio::use_awaitable);
}

void start_local_cancel_watcher(const asio::any_io_executor& ex, std::shared_ptr<mesh::Node> node,
                                JobToken job, std::uint64_t world_size, CancelToken stop) {
  auto watch = [](std::shared_ptr<mesh::Node> node, JobToken job, std::uint64_t world_size,
                  CancelToken stop) -> asio::awaitable<void> {
    auto raced = co_await (job.wait() || stop.wait());
    if (raced.index() != 0) co_return;
    kLog.warn("local job cancel: broadcasting to job-control actors", {{"world_size", world_size}});
    co_await broadcast_cancel(node, world_size);
  };
  asio::co_spawn(asio::make_strand(ex),
                 watch(std::move(node), std::move(job), world_size, std::move(stop)),
                 log::log_escaped(kLog, "job control task failed"));
}

}  // namespace drovar
