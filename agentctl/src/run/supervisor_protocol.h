// Messages between a Run's supervisor process (client) and the embedded
// Supervisor (server): one JSON document per line, tagged by "type".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "run/run_spec.h"

namespace drovar {

inline constexpr std::uint64_t kSupervisorProtocolVersion = 1;
// Longest line either side may send, without its line feed.
inline constexpr std::size_t kSupervisorMaxLineBytes = 65536;

// Client → Supervisor.
struct SupervisorRegistration {  // "register"
  std::uint64_t protocol_version = kSupervisorProtocolVersion;  // absent reads as 1
  std::string token;
  std::string run_id;
  std::string attempt_id;
  std::uint64_t lease_epoch = 0;
  bool operator==(const SupervisorRegistration&) const = default;
};
struct SupervisorHeartbeat {  // "heartbeat"
  std::uint64_t last_applied_directive_seq = 0;
  bool operator==(const SupervisorHeartbeat&) const = default;
};
struct SupervisorDirectiveAck {  // "ack"
  std::uint64_t directive_seq = 0;
  bool applied = false;
  bool operator==(const SupervisorDirectiveAck&) const = default;
};
using SupervisorClientMessage =
    std::variant<SupervisorRegistration, SupervisorHeartbeat, SupervisorDirectiveAck>;

// Directives, tagged by "kind".
struct SupervisorNetworkQuotaGrant {  // "grant_network_quota"
  std::string grant_id;
  std::uint64_t quota_epoch = 0;
  std::uint64_t valid_until_unix_ms = 0;
  NetworkBandwidthLimit limit;
  bool operator==(const SupervisorNetworkQuotaGrant&) const = default;
};
struct SupervisorCancel {  // "cancel"
  bool operator==(const SupervisorCancel&) const = default;
};
using SupervisorDirective = std::variant<SupervisorNetworkQuotaGrant, SupervisorCancel>;

struct SupervisorDirectiveEnvelope {
  std::uint64_t controller_epoch = 0;
  std::uint64_t lease_epoch = 0;
  std::uint64_t directive_seq = 0;
  SupervisorDirective directive;
  bool operator==(const SupervisorDirectiveEnvelope&) const = default;
};

// Supervisor → client.
struct SupervisorRegistered {  // "registered"
  std::uint64_t controller_epoch = 0;
  std::vector<SupervisorDirectiveEnvelope> directives;
  bool operator==(const SupervisorRegistered&) const = default;
};
// "directive": the envelope's fields beside "type".
struct SupervisorErrorMessage {  // "error"
  std::string message;
  bool operator==(const SupervisorErrorMessage&) const = default;
};
using SupervisorServerMessage =
    std::variant<SupervisorRegistered, SupervisorDirectiveEnvelope, SupervisorErrorMessage>;

OrderedJson to_json(const SupervisorClientMessage& m);
OrderedJson to_json(const SupervisorServerMessage& m);
// Decoders throw Error on an unknown tag, a missing required field or a wrong type.
SupervisorClientMessage supervisor_client_message_from_json(const OrderedJson& j);
SupervisorServerMessage supervisor_server_message_from_json(const OrderedJson& j);

// One message as the compact JSON text of one line, without the line feed.
std::string supervisor_line(const SupervisorClientMessage& m);
std::string supervisor_line(const SupervisorServerMessage& m);
// Parses one line (line feed already removed) and decodes it. Throws Error.
SupervisorClientMessage parse_supervisor_client_line(std::string_view line);
SupervisorServerMessage parse_supervisor_server_line(std::string_view line);

// The type tag of a message ("register", "heartbeat", ...).
const char* supervisor_message_type(const SupervisorClientMessage& m);
const char* supervisor_message_type(const SupervisorServerMessage& m);

}  // namespace drovar
