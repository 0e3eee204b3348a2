// The frames nodes exchange over their one TCP connection per pair.
//
// On the wire every frame is a 32-bit big-endian body length followed by the
// body: one kind byte, then the kind's fields in the order declared below.
// Integers are big-endian; ids are 16 bytes (hi then lo); text and byte strings
// are a 32-bit length followed by the bytes; lists are a 32-bit count followed
// by the entries.
//
//   kJoin    version u16, sender id, sender address     joiner -> seed, first frame
//   kWelcome sender id, members, names                  seed -> joiner, the answer
//   kHello   version u16, sender id, sender address     dialer -> member and back
//   kState   members, names                             the sender's view, pushed
//                                                       on change and periodically
//   kLeave   (nothing)                                  sender is shutting down
//   kAsk     request id u64, actor id, actor name, type tag, bytes
//   kReply   request id u64, ok u8, then type tag and bytes when ok, else error text
//
// A member entry is (node id, address); a name entry is (name, actor id, node
// id). In kWelcome the names are the seed's whole registry; in kState only the
// sender's own actors, since each node speaks for its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/ids.h"
#include "mesh/mesh.h"

namespace drovar::mesh {

// Bumped when a frame's layout changes; a node refuses a peer of another version.
inline constexpr std::uint16_t kProtocolVersion = 1;
// Messages carry task descriptions and results; anything larger is a fault.
inline constexpr std::uint32_t kMaxFrameBytes = 64u << 20;
inline constexpr std::size_t kFrameHeaderBytes = 4;

enum class FrameKind : std::uint8_t {
  kJoin = 1,
  kWelcome = 2,
  kHello = 3,
  kState = 4,
  kLeave = 5,
  kAsk = 6,
  kReply = 7,
};

struct MemberEntry {
  NodeId id;
  std::string address;
  bool operator==(const MemberEntry&) const = default;
};

struct NameEntry {
  std::string name;
  ActorId actor;
  NodeId node;
  bool operator==(const NameEntry&) const = default;
};

// One frame; only the fields of its kind are meaningful.
struct Frame {
  FrameKind kind = FrameKind::kLeave;
  std::uint16_t version = kProtocolVersion;  // kJoin, kHello
  NodeId sender;                             // kJoin, kWelcome, kHello
  std::string address;                       // kJoin, kHello
  std::vector<MemberEntry> members;          // kWelcome, kState
  std::vector<NameEntry> names;              // kWelcome, kState
  std::uint64_t request_id = 0;              // kAsk, kReply
  ActorId actor;                             // kAsk
  std::string actor_name;                    // kAsk
  bool ok = false;                           // kReply
  Message message;                           // kAsk request, kReply reply when ok
  std::string error;                         // kReply when not ok
};

// The whole frame as sent: length header and body.
std::string encode_frame(const Frame& frame);

// The body length announced by a header of kFrameHeaderBytes bytes.
std::uint32_t decode_frame_length(const unsigned char* header);

// Decodes a body (without the length header). Throws Error when it is
// truncated, has bytes left over, or names an unknown kind.
Frame decode_frame_body(std::string_view body);

}  // namespace drovar::mesh
