// The messages a process's job-control actor answers.
//
// `Cancel` cancels the process's shared job token (the cancel broadcast sends
// it to every process of the job); `WatchSlot` asks the actor to watch a local
// slot actor for death so that the driver can quarantine its slot. Packed like
// the worker messages: the variant index as a 32-bit little-endian integer,
// then the fields in order (64-bit integers little-endian, a boolean as one
// byte, the actor id as 16 bytes little-endian, low 64 bits first), carried
// with the type tags below.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace drovar {

inline constexpr std::string_view kJobControlCommandTag =
    "tressel_drovar::job_control::JobControlCommand";
inline constexpr std::string_view kJobControlReplyTag =
    "tressel_drovar::job_control::JobControlReply";

// Index 0: cancel this process's job token.
struct CancelCommand {
  bool operator==(const CancelCommand&) const = default;
};

// Index 1: watch a local slot actor.
struct WatchSlotCommand {
  // The slot's flat index, its position in the slot list.
  std::uint64_t slot = 0;
  // The slot actor's 128-bit mesh actor id, as its high and low halves.
  std::uint64_t actor_hi = 0;
  std::uint64_t actor_lo = 0;
  bool operator==(const WatchSlotCommand&) const = default;
};

using JobControlCommand = std::variant<CancelCommand, WatchSlotCommand>;

// Index 0: the answer to Cancel.
struct AckReply {
  // True when the token was already cancelled before this Cancel arrived.
  bool already = false;
  bool operator==(const AckReply&) const = default;
};

// Index 1: the answer to WatchSlot, whether or not the watch could be set up.
struct WatchedReply {
  bool operator==(const WatchedReply&) const = default;
};

using JobControlReply = std::variant<AckReply, WatchedReply>;

std::string pack(const JobControlCommand& command);
std::string pack(const JobControlReply& reply);

// Throw Error "decode JobControlCommand: …" / "decode JobControlReply: …" on an
// unknown variant index, a truncated record, a boolean byte other than 0 or 1,
// or bytes after the last field.
JobControlCommand unpack_job_control_command(std::string_view bytes);
JobControlReply unpack_job_control_reply(std::string_view bytes);

}  // namespace drovar
