#include "supervisor/supervisor_logic.h"

#include <algorithm>
#include <variant>

namespace drovar {

std::optional<std::string> supervisor_config_problem(const SupervisorConfig& config) {
  if (!config.network_limit_bytes_per_second) return std::nullopt;
  std::uint64_t limit = *config.network_limit_bytes_per_second;
  if (limit == 0) return "Supervisor network limit must be greater than zero";
  if (config.quota_slots == 0) return "Supervisor quota slots must be non-zero";
  if (limit < config.quota_slots) {
    return "Supervisor network limit is too small for " + std::to_string(config.quota_slots) +
           " quota slots";
  }
  return std::nullopt;
}

std::uint64_t controller_epoch_at(std::uint64_t unix_ms) { return unix_ms == 0 ? 1 : unix_ms; }

SupervisorBootstrap supervisor_bootstrap(std::uint16_t port, std::string token,
                                         std::uint64_t controller_epoch) {
  SupervisorBootstrap b;
  b.endpoint = "tcp://127.0.0.1:" + std::to_string(port);
  b.token = std::move(token);
  b.controller_epoch = controller_epoch;
  b.connect_timeout_ms = kSupervisorConnectTimeoutMs;
  b.attempt_ttl_ms = kSupervisorAttemptTtlMs;
  return b;
}

std::optional<std::uint64_t> grant_bytes_per_second(const SupervisorConfig& config) {
  if (!config.network_limit_bytes_per_second || config.quota_slots == 0) return std::nullopt;
  return *config.network_limit_bytes_per_second / config.quota_slots;
}

SupervisorDirectiveEnvelope network_quota_grant(std::uint64_t controller_epoch,
                                                std::uint64_t lease_epoch,
                                                std::uint64_t directive_seq,
                                                std::uint64_t bytes_per_second) {
  SupervisorNetworkQuotaGrant grant;
  grant.grant_id = std::to_string(controller_epoch) + "-" + std::to_string(directive_seq);
  grant.quota_epoch = controller_epoch;
  grant.valid_until_unix_ms = kGrantNeverExpires;
  grant.limit.bytes_per_second = bytes_per_second;
  return {controller_epoch, lease_epoch, directive_seq, std::move(grant)};
}

bool tokens_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

FirstMessageVerdict judge_first_message(const SupervisorClientMessage& message,
                                        std::string_view expected_token) {
  FirstMessageVerdict v;
  const auto* reg = std::get_if<SupervisorRegistration>(&message);
  if (!reg) {
    v.reply = SupervisorErrorMessage{"first Supervisor message must be register"};
    v.failure = "first Supervisor message was not register";
    return v;
  }
  if (reg->protocol_version != kSupervisorProtocolVersion) {
    v.failure = "unsupported Supervisor protocol " + std::to_string(reg->protocol_version) +
                "; expected " + std::to_string(kSupervisorProtocolVersion);
    return v;
  }
  if (!tokens_equal(reg->token, expected_token)) {
    v.reply = SupervisorErrorMessage{"Supervisor authentication failed"};
    v.failure = "Supervisor authentication failed";
    return v;
  }
  v.registration = *reg;
  return v;
}

LineFrame next_line_frame(std::string_view buffered, std::size_t max_line_bytes) {
  // Only the first max_line_bytes + 1 bytes can hold the line feed of an
  // acceptable line.
  std::string_view window = buffered.substr(0, max_line_bytes + 1);
  if (auto lf = window.find('\n'); lf != std::string_view::npos) {
    return {LineFrame::Status::kLine, lf, lf + 1};
  }
  if (buffered.size() > max_line_bytes) return {LineFrame::Status::kTooLong, 0, 0};
  return {};
}

void apply_client_message(SupervisorConnectionRecord& record,
                          const SupervisorClientMessage& message, std::uint64_t now_unix_ms) {
  if (const auto* hb = std::get_if<SupervisorHeartbeat>(&message)) {
    record.last_seen_unix_ms = now_unix_ms;
    record.last_applied_directive_seq = hb->last_applied_directive_seq;
  } else if (const auto* ack = std::get_if<SupervisorDirectiveAck>(&message)) {
    if (ack->applied) {
      record.last_applied_directive_seq =
          std::max(record.last_applied_directive_seq, ack->directive_seq);
    }
  }
  // A further register is ignored.
}

}  // namespace drovar
