#include "run/supervisor_protocol.h"

#include "base/error.h"
#include "run/json_fields.h"

namespace drovar {
namespace {

using namespace fields;

template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

std::string tag_of(const OrderedJson& j, std::string_view key) {
  return as_string(require(j, key), key);
}

OrderedJson directive_json(const SupervisorDirective& d) {
  OrderedJson j = OrderedJson::object();
  std::visit(Overloaded{
                 [&](const SupervisorNetworkQuotaGrant& g) {
                   j["kind"] = "grant_network_quota";
                   j["grant_id"] = g.grant_id;
                   j["quota_epoch"] = g.quota_epoch;
                   j["valid_until_unix_ms"] = g.valid_until_unix_ms;
                   j["limit"] = to_json(g.limit);
                 },
                 [&](const SupervisorCancel&) { j["kind"] = "cancel"; },
             },
             d);
  return j;
}

SupervisorDirective read_directive(const OrderedJson& j) {
  require_object(j, "a Supervisor directive");
  std::string kind = tag_of(j, "kind");
  if (kind == "grant_network_quota") {
    SupervisorNetworkQuotaGrant g;
    g.grant_id = req_string(j, "grant_id");
    g.quota_epoch = req_unsigned(j, "quota_epoch");
    g.valid_until_unix_ms = req_unsigned(j, "valid_until_unix_ms");
    g.limit = nested(require(j, "limit"), "limit", bandwidth_limit_from_json);
    return g;
  }
  if (kind == "cancel") return SupervisorCancel{};
  unknown_variant("kind", kind);
}

// The envelope's four fields, appended to `j` (which may already hold "type").
void put_envelope(OrderedJson& j, const SupervisorDirectiveEnvelope& e) {
  j["controller_epoch"] = e.controller_epoch;
  j["lease_epoch"] = e.lease_epoch;
  j["directive_seq"] = e.directive_seq;
  j["directive"] = directive_json(e.directive);
}

SupervisorDirectiveEnvelope read_envelope(const OrderedJson& j) {
  require_object(j, "a Supervisor directive envelope");
  SupervisorDirectiveEnvelope e;
  e.controller_epoch = req_unsigned(j, "controller_epoch");
  e.lease_epoch = req_unsigned(j, "lease_epoch");
  e.directive_seq = req_unsigned(j, "directive_seq");
  e.directive = nested(require(j, "directive"), "directive", read_directive);
  return e;
}

}  // namespace

OrderedJson to_json(const SupervisorClientMessage& m) {
  OrderedJson j = OrderedJson::object();
  j["type"] = supervisor_message_type(m);
  std::visit(Overloaded{
                 [&](const SupervisorRegistration& r) {
                   j["protocol_version"] = r.protocol_version;
                   j["token"] = r.token;
                   j["run_id"] = r.run_id;
                   j["attempt_id"] = r.attempt_id;
                   j["lease_epoch"] = r.lease_epoch;
                 },
                 [&](const SupervisorHeartbeat& h) {
                   j["last_applied_directive_seq"] = h.last_applied_directive_seq;
                 },
                 [&](const SupervisorDirectiveAck& a) {
                   j["directive_seq"] = a.directive_seq;
                   j["applied"] = a.applied;
                 },
             },
             m);
  return j;
}

OrderedJson to_json(const SupervisorServerMessage& m) {
  OrderedJson j = OrderedJson::object();
  j["type"] = supervisor_message_type(m);
  std::visit(Overloaded{
                 [&](const SupervisorRegistered& r) {
                   j["controller_epoch"] = r.controller_epoch;
                   OrderedJson list = OrderedJson::array();
                   for (const auto& e : r.directives) {
                     OrderedJson env = OrderedJson::object();
                     put_envelope(env, e);
                     list.push_back(std::move(env));
                   }
                   j["directives"] = std::move(list);
                 },
                 [&](const SupervisorDirectiveEnvelope& e) { put_envelope(j, e); },
                 [&](const SupervisorErrorMessage& e) { j["message"] = e.message; },
             },
             m);
  return j;
}

SupervisorClientMessage supervisor_client_message_from_json(const OrderedJson& j) {
  require_object(j, "a Supervisor client message");
  std::string type = tag_of(j, "type");
  if (type == "register") {
    SupervisorRegistration r;
    r.protocol_version = unsigned_or(j, "protocol_version", kSupervisorProtocolVersion);
    r.token = req_string(j, "token");
    r.run_id = req_string(j, "run_id");
    r.attempt_id = req_string(j, "attempt_id");
    r.lease_epoch = req_unsigned(j, "lease_epoch");
    return r;
  }
  if (type == "heartbeat") {
    return SupervisorHeartbeat{req_unsigned(j, "last_applied_directive_seq")};
  }
  if (type == "ack") {
    return SupervisorDirectiveAck{req_unsigned(j, "directive_seq"), req_bool(j, "applied")};
  }
  unknown_variant("type", type);
}

SupervisorServerMessage supervisor_server_message_from_json(const OrderedJson& j) {
  require_object(j, "a Supervisor server message");
  std::string type = tag_of(j, "type");
  if (type == "registered") {
    SupervisorRegistered r;
    r.controller_epoch = req_unsigned(j, "controller_epoch");
    const OrderedJson& list = require(j, "directives");
    if (!list.is_array()) wrong_type("directives", "a list");
    r.directives = records_or_empty(j, "directives", read_envelope);
    return r;
  }
  if (type == "directive") return read_envelope(j);
  if (type == "error") return SupervisorErrorMessage{req_string(j, "message")};
  unknown_variant("type", type);
}

std::string supervisor_line(const SupervisorClientMessage& m) { return to_compact(to_json(m)); }
std::string supervisor_line(const SupervisorServerMessage& m) { return to_compact(to_json(m)); }

SupervisorClientMessage parse_supervisor_client_line(std::string_view line) {
  return supervisor_client_message_from_json(parse_ordered_json(line));
}

SupervisorServerMessage parse_supervisor_server_line(std::string_view line) {
  return supervisor_server_message_from_json(parse_ordered_json(line));
}

const char* supervisor_message_type(const SupervisorClientMessage& m) {
  static constexpr const char* kNames[] = {"register", "heartbeat", "ack"};
  return kNames[m.index()];
}

const char* supervisor_message_type(const SupervisorServerMessage& m) {
  static constexpr const char* kNames[] = {"registered", "directive", "error"};
  return kNames[m.index()];
}

}  // namespace drovar
