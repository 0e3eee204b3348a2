#include "worker/worker_messages.h"

#include <string>

#include "base/error.h"
#include "messaging/record_codec.h"

namespace drovar {
namespace {

Error unknown_index(std::uint32_t index) {
  return Error("unknown variant index " + std::to_string(index));
}

}  // namespace

std::string pack(const WorkerCommand& command) {
  RecordWriter w;
  if (const auto* execute = std::get_if<ExecuteCommand>(&command)) {
    w.reserve(execute->task.size() + 32);
  }
  w.u32_le(static_cast<std::uint32_t>(command.index()));
  if (const auto* execute = std::get_if<ExecuteCommand>(&command)) {
    w.text(execute->task).u64_le(execute->lease_epoch);
  }
  return std::move(w).take();
}

std::string pack(const WorkerReply& reply) {
  RecordWriter w;
  if (const auto* result = std::get_if<ResultReply>(&reply)) w.reserve(result->result.size() + 32);
  w.u32_le(static_cast<std::uint32_t>(reply.index()));
  if (const auto* result = std::get_if<ResultReply>(&reply)) {
    w.text(result->result);
    w.boolean(result->cost.has_value());
    if (result->cost) w.u64_le(result->cost->cpu_us).u64_le(result->cost->peak_rss_bytes);
  }
  return std::move(w).take();
}

WorkerCommand unpack_worker_command(std::string_view bytes) {
  return with_context("decode WorkerCommand", [&]() -> WorkerCommand {
    RecordReader r(bytes);
    WorkerCommand command;
    switch (std::uint32_t index = r.u32_le()) {
      case 0: {
        ExecuteCommand execute;
        execute.task = r.text();
        execute.lease_epoch = r.u64_le();
        command = std::move(execute);
        break;
      }
      case 1: command = ShutdownCommand{}; break;
      default: throw unknown_index(index);
    }
    r.finish();
    return command;
  });
}

WorkerReply unpack_worker_reply(std::string_view bytes) {
  return with_context("decode WorkerReply", [&]() -> WorkerReply {
    RecordReader r(bytes);
    WorkerReply reply;
    switch (std::uint32_t index = r.u32_le()) {
      case 0: {
        ResultReply result{r.text(), std::nullopt};
        if (r.boolean()) {
          TaskCost cost;
          cost.cpu_us = r.u64_le();
          cost.peak_rss_bytes = r.u64_le();
          result.cost = cost;
        }
        reply = std::move(result);
        break;
      }
      case 1: reply = ByeReply{}; break;
      default: throw unknown_index(index);
    }
    r.finish();
    return reply;
  });
}

}  // namespace drovar
