#include "job_control/job_control_messages.h"

#include <string>

#include "base/error.h"
#include "messaging/record_codec.h"

namespace drovar {
namespace {

Error unknown_index(std::uint32_t index) {
  return Error("unknown variant index " + std::to_string(index));
}

}  // namespace

std::string pack(const JobControlCommand& command) {
  RecordWriter w;
  w.u32_le(static_cast<std::uint32_t>(command.index()));
  if (const auto* watch = std::get_if<WatchSlotCommand>(&command)) {
    w.u64_le(watch->slot).u128({.hi = watch->actor_hi, .lo = watch->actor_lo});
  }
  return std::move(w).take();
}

std::string pack(const JobControlReply& reply) {
  RecordWriter w;
  w.u32_le(static_cast<std::uint32_t>(reply.index()));
  if (const auto* ack = std::get_if<AckReply>(&reply)) w.boolean(ack->already);
  return std::move(w).take();
}

JobControlCommand unpack_job_control_command(std::string_view bytes) {
  return with_context("decode JobControlCommand", [&]() -> JobControlCommand {
    RecordReader r(bytes);
    JobControlCommand command;
    switch (std::uint32_t index = r.u32_le()) {
      case 0: command = CancelCommand{}; break;
      case 1: {
        WatchSlotCommand watch;
        watch.slot = r.u64_le();
        U128 actor = r.u128();
        watch.actor_hi = actor.hi;
        watch.actor_lo = actor.lo;
        command = watch;
        break;
      }
      default: throw unknown_index(index);
    }
    r.finish();
    return command;
  });
}

JobControlReply unpack_job_control_reply(std::string_view bytes) {
  return with_context("decode JobControlReply", [&]() -> JobControlReply {
    RecordReader r(bytes);
    JobControlReply reply;
    switch (std::uint32_t index = r.u32_le()) {
      case 0: reply = AckReply{r.boolean()}; break;
      case 1: reply = WatchedReply{}; break;
      default: throw unknown_index(index);
    }
    r.finish();
    return reply;
  });
}

}  // namespace drovar
