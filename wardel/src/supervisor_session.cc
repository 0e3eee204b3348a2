#include "wardel/src/supervisor_session.h"

#include <algorithm>
#include <charconv>
#include <variant>

namespace drovar::wardel {
namespace {

constexpr std::string_view kTcpScheme = "tcp://";

std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || port == 0) {
    return std::nullopt;
  }
  return port;
}

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::optional<TcpEndpoint> parse_tcp_endpoint(std::string_view endpoint) {
  if (!endpoint.starts_with(kTcpScheme)) return std::nullopt;
  endpoint.remove_prefix(kTcpScheme.size());
  std::size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = endpoint.substr(0, colon);
  std::string_view port = endpoint.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']') || host.size() < 3) return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos || host.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  auto port_number = parse_port(port);
  if (host.empty() || !port_number) return std::nullopt;
  return TcpEndpoint{std::string(host), *port_number};
}

std::chrono::milliseconds heartbeat_interval(std::uint64_t attempt_ttl_ms) {
  constexpr std::uint64_t kShortest = 250;
  constexpr std::uint64_t kLongest = 5000;
  if (attempt_ttl_ms == 0) return std::chrono::milliseconds(kLongest);
  return std::chrono::milliseconds(std::clamp(attempt_ttl_ms / 3, kShortest, kLongest));
}

SupervisorSession::SupervisorSession(SupervisorBootstrap bootstrap, std::string run_id,
                                     std::string attempt_id, std::uint64_t lease_epoch)
    : bootstrap_(std::move(bootstrap)),
      run_id_(std::move(run_id)),
      attempt_id_(std::move(attempt_id)),
      lease_epoch_(lease_epoch) {}

SupervisorClientMessage SupervisorSession::registration() const {
  SupervisorRegistration r;
  r.protocol_version = kSupervisorProtocolVersion;
  r.token = bootstrap_.token;
  r.run_id = run_id_;
  r.attempt_id = attempt_id_;
  r.lease_epoch = lease_epoch_;
  return r;
}

SupervisorClientMessage SupervisorSession::heartbeat() const {
  return SupervisorHeartbeat{last_applied_};
}

SupervisorSession::Reaction SupervisorSession::on_message(const SupervisorServerMessage& message) {
  Reaction reaction;
  std::visit(Overloaded{
                 [&](const SupervisorRegistered& m) {
                   if (registered_) return;  // nothing new: its directives were applied
                   registered_ = true;
                   controller_epoch_ = m.controller_epoch;
                   reaction.record_changed = true;
                   for (const auto& envelope : m.directives) apply(envelope, reaction);
                 },
                 [&](const SupervisorDirectiveEnvelope& m) {
                   if (!registered_) {
                     reaction.session_error = "sent a directive before it registered the Run";
                     return;
                   }
                   apply(m, reaction);
                 },
                 [&](const SupervisorErrorMessage& m) {
                   reaction.session_error = registered_ ? "ended the session: " + m.message
                                                        : "refused the Run: " + m.message;
                 },
             },
             message);
  return reaction;
}

void SupervisorSession::apply(const SupervisorDirectiveEnvelope& envelope, Reaction& reaction) {
  std::uint64_t seq = envelope.directive_seq;
  // A directive addressed to another lease of this Run is stale: a newer
  // attempt holds the Run, and this one must not act for it.
  if (envelope.lease_epoch != lease_epoch_) {
    reaction.acks.push_back(SupervisorDirectiveAck{seq, false});
    return;
  }
  // A repeated directive is acknowledged again but applied once.
  if (applied_.contains(seq)) {
    reaction.acks.push_back(SupervisorDirectiveAck{seq, true});
    return;
  }
  std::visit(Overloaded{
                 [&](const SupervisorNetworkQuotaGrant& grant) {
                   grants_.push_back(RecordedGrant{seq, envelope.controller_epoch, grant});
                 },
                 [&](const SupervisorCancel&) {
                   cancel_requested_ = true;
                   reaction.cancel_run = true;
                 },
             },
             envelope.directive);
  applied_.insert(seq);
  last_applied_ = std::max(last_applied_, seq);
  reaction.record_changed = true;
  reaction.acks.push_back(SupervisorDirectiveAck{seq, true});
}

OrderedJson SupervisorSession::stage_record() const {
  OrderedJson grants = OrderedJson::array();
  for (const RecordedGrant& g : grants_) {
    grants.push_back(OrderedJson{
        {"directive_seq", g.directive_seq},
        {"controller_epoch", g.controller_epoch},
        {"grant_id", g.grant.grant_id},
        {"quota_epoch", g.grant.quota_epoch},
        {"valid_until_unix_ms", g.grant.valid_until_unix_ms},
        {"limit", to_json(g.grant.limit)},
    });
  }
  return OrderedJson{
      {"endpoint", bootstrap_.endpoint},
      {"run_id", run_id_},
      {"attempt_id", attempt_id_},
      {"lease_epoch", lease_epoch_},
      {"registered", registered_},
      {"controller_epoch", controller_epoch_},
      {"last_applied_directive_seq", last_applied_},
      {"cancel_requested", cancel_requested_},
      {"grants", std::move(grants)},
  };
}

}  // namespace drovar::wardel
