// The messages between the driver and a worker slot.
//
// The driver asks a slot to execute a task and gets the finished TaskResult as
// the reply; `Shutdown` ends the slot and is answered with `Bye`. Both types go
// through the mesh's ask as compact binary records: the variant index as a
// 32-bit little-endian integer, then the variant's fields in order (text as a
// 64-bit little-endian byte length and the UTF-8 bytes, 64-bit integers
// little-endian). Each packed message travels with its type tag below; a
// record that does not unpack is refused with an Error, not answered.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <optional>

#include "base/resource_usage.h"

namespace drovar {

inline constexpr std::string_view kWorkerCommandTag = "tressel_drovar::worker::WorkerCommand";
inline constexpr std::string_view kWorkerReplyTag = "tressel_drovar::worker::WorkerReply";

// Index 0: run one task on the slot.
struct ExecuteCommand {
  // The task object (TaskExpr) as JSON text.
  std::string task;
  // The lease epoch under which the driver dispatches the task; with the task
  // id it keys the slot's idempotency cache, so a re-ask under the same epoch
  // is answered from the first execution.
  std::uint64_t lease_epoch = 0;
  bool operator==(const ExecuteCommand&) const = default;
};

// Index 1: stop the slot.
struct ShutdownCommand {
  bool operator==(const ShutdownCommand&) const = default;
};

using WorkerCommand = std::variant<ExecuteCommand, ShutdownCommand>;

// Index 0: the answer to Execute.
struct ResultReply {
  // The TaskResult as JSON text.
  std::string result;
  // What running the task cost the slot, beside the result and never inside
  // it: packed after the result as a boolean (present or not), then the CPU
  // microseconds and the peak resident bytes. Absent when nothing ran (an
  // answer from the idempotency cache) or the slot does not meter.
  std::optional<TaskCost> cost;
  bool operator==(const ResultReply&) const = default;
};

// Index 1: the answer to Shutdown.
struct ByeReply {
  bool operator==(const ByeReply&) const = default;
};

using WorkerReply = std::variant<ResultReply, ByeReply>;

std::string pack(const WorkerCommand& command);
std::string pack(const WorkerReply& reply);

// Throw Error "decode WorkerCommand: …" / "decode WorkerReply: …" on an unknown
// variant index, a truncated record or bytes after the last field.
WorkerCommand unpack_worker_command(std::string_view bytes);
WorkerReply unpack_worker_reply(std::string_view bytes);

}  // namespace drovar
