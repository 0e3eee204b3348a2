// A Run's side of the Supervisor protocol, without the socket: what to send,
// and what each message from the Supervisor asks of the Run. The link
// (supervisor_link.h) carries the lines; this class decides.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "run/run_spec.h"
#include "run/supervisor_protocol.h"

namespace drovar::wardel {

// "tcp://HOST:PORT" split up; HOST may be a name, an IPv4 address or an IPv6
// address in brackets (returned without them).
struct TcpEndpoint {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<TcpEndpoint> parse_tcp_endpoint(std::string_view endpoint);

// Time allowed to connect when the bootstrap gives none (0).
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{500};
// Time allowed for the answer to `register`; the Supervisor itself drops a
// client that has not registered within five seconds.
inline constexpr std::chrono::milliseconds kRegistrationReplyTimeout{5000};

// How often to send `heartbeat`: three per attempt lifetime, so that one late
// heartbeat never lets an attempt look dead, between 250 ms and 5 s; 5 s when
// the bootstrap gives no lifetime.
std::chrono::milliseconds heartbeat_interval(std::uint64_t attempt_ttl_ms);

// A network quota the Supervisor granted, with the envelope it came in.
struct RecordedGrant {
  std::uint64_t directive_seq = 0;
  std::uint64_t controller_epoch = 0;
  SupervisorNetworkQuotaGrant grant;
};

class SupervisorSession {
 public:
  SupervisorSession(SupervisorBootstrap bootstrap, std::string run_id, std::string attempt_id,
                    std::uint64_t lease_epoch);

  // What a message from the Supervisor asks for.
  struct Reaction {
    // The session cannot go on: the Supervisor refused the Run or broke the
    // protocol. The text, after the Supervisor's address, is a warning for
    // the RunResult.
    std::optional<std::string> session_error;
    // The record worth keeping in the stage changed (registration, a grant, a cancel).
    bool record_changed = false;
    // A `cancel` directive: stop the Run as for SIGTERM.
    bool cancel_run = false;
    // One ack per directive, in order, to send once the directives are applied.
    std::vector<SupervisorClientMessage> acks;
  };

  SupervisorClientMessage registration() const;
  SupervisorClientMessage heartbeat() const;

  // Applies one message. Before registration only `registered` (or `error`)
  // is expected; afterwards `directive` messages are applied and a repeated
  // `registered` is ignored.
  Reaction on_message(const SupervisorServerMessage& message);

  bool registered() const { return registered_; }
  std::uint64_t last_applied_directive_seq() const { return last_applied_; }
  const std::vector<RecordedGrant>& grants() const { return grants_; }
  const SupervisorBootstrap& bootstrap() const { return bootstrap_; }

  // The stage record `supervisor.json`: endpoint, identity, registration,
  // grants and the last applied sequence. The token is left out: the stage
  // outlives the session, and the token would let anyone impersonate the Run.
  OrderedJson stage_record() const;

 private:
  void apply(const SupervisorDirectiveEnvelope& envelope, Reaction& reaction);

  SupervisorBootstrap bootstrap_;
  std::string run_id_;
  std::string attempt_id_;
  std::uint64_t lease_epoch_ = 0;

  bool registered_ = false;
  std::uint64_t controller_epoch_ = 0;  // from `registered`
  std::uint64_t last_applied_ = 0;
  std::set<std::uint64_t> applied_;  // sequence numbers already applied
  std::vector<RecordedGrant> grants_;
  bool cancel_requested_ = false;
};

}  // namespace drovar::wardel
