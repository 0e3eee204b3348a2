// The decisions of the embedded Supervisor, free of I/O: configuration
// checks, the handle's bootstrap, grant arithmetic, the verdict on a
// connection's first message, line framing and record updates. The socket
// layer (supervisor.cc) only moves bytes and applies these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "run/run_spec.h"
#include "run/supervisor_protocol.h"

namespace drovar {

struct SupervisorConfig {
  // Job-wide bandwidth shared by the Runs; absent: no grants are issued.
  std::optional<std::uint64_t> network_limit_bytes_per_second;
  // How many Runs may hold a share at once (`run` passes 1).
  std::uint64_t quota_slots = 1;
};

inline constexpr std::uint64_t kSupervisorConnectTimeoutMs = 500;
inline constexpr std::uint64_t kSupervisorAttemptTtlMs = 15000;
inline constexpr std::uint64_t kGrantNeverExpires = 18446744073709551615ull;

// Why `config` cannot start a Supervisor, or nothing when it can. Checked only
// when a network limit is present; the first failing rule decides.
std::optional<std::string> supervisor_config_problem(const SupervisorConfig& config);

// The controller epoch for a start at `unix_ms`: never 0.
std::uint64_t controller_epoch_at(std::uint64_t unix_ms);

// The bootstrap handed to every Run of a Supervisor listening on 127.0.0.1:port.
SupervisorBootstrap supervisor_bootstrap(std::uint16_t port, std::string token,
                                         std::uint64_t controller_epoch);

// Each Run's share of the network limit (remainder dropped), or nothing when
// there is no limit (or no slot to share it by).
std::optional<std::uint64_t> grant_bytes_per_second(const SupervisorConfig& config);

// The quota grant sent with `registered`.
SupervisorDirectiveEnvelope network_quota_grant(std::uint64_t controller_epoch,
                                                std::uint64_t lease_epoch,
                                                std::uint64_t directive_seq,
                                                std::uint64_t bytes_per_second);

// What to do with a connection's first message: refuse it, or register the Run.
struct FirstMessageVerdict {
  // Present when the connection goes on to register.
  std::optional<SupervisorRegistration> registration;
  // When refused: the message to send first (if any) and the error that ends
  // the connection.
  std::optional<SupervisorErrorMessage> reply;
  std::string failure;
};
FirstMessageVerdict judge_first_message(const SupervisorClientMessage& message,
                                        std::string_view expected_token);

// Compares two tokens in time that depends only on their lengths.
bool tokens_equal(std::string_view a, std::string_view b);

// Line framing over the bytes read so far, which start at a line's first byte.
// A line holds at most `max_line_bytes` bytes before its line feed.
struct LineFrame {
  enum class Status { kLine, kIncomplete, kTooLong };
  Status status = Status::kIncomplete;
  std::size_t line_bytes = 0;  // kLine: the line without its line feed
  std::size_t consumed = 0;    // kLine: line_bytes + 1
};
LineFrame next_line_frame(std::string_view buffered, std::size_t max_line_bytes);

// What the Supervisor remembers about a registered Run's connection.
struct SupervisorConnectionRecord {
  std::string attempt_id;
  std::uint64_t lease_epoch = 0;
  std::uint64_t registered_at_unix_ms = 0;
  std::uint64_t last_seen_unix_ms = 0;
  std::uint64_t last_applied_directive_seq = 0;
  bool active = true;
  bool operator==(const SupervisorConnectionRecord&) const = default;
};

// For one decoded client message after registration: a heartbeat sets the last-seen time
// and the last applied sequence; an applied ack raises the sequence; an ack
// not applied and a further register change nothing.
void apply_client_message(SupervisorConnectionRecord& record,
                          const SupervisorClientMessage& message, std::uint64_t now_unix_ms);

}  // namespace drovar
