#include "control/control_protocol.h"

#include <type_traits>

#include "base/text.h"
#include "run/json_fields.h"

namespace drovar {
namespace {
namespace f = fields;

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

OrderedJson opt(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : nullptr; }

OrderedJson typed(const char* type) {
  OrderedJson out = OrderedJson::object();
  out["type"] = type;
  return out;
}

OrderedJson typed(const char* type, OrderedJson payload) {
  OrderedJson out = typed(type);
  out["payload"] = std::move(payload);
  return out;
}

template <typename R>
OrderedJson lease_payload(const R& r) {
  OrderedJson p = OrderedJson::object();
  p["run_id"] = r.run_id;
  p["task_id"] = opt(r.task_id);
  p["owner"] = r.owner;
  p["ttl_ms"] = r.ttl_ms;
  return p;
}

template <typename R>
R lease_request(const OrderedJson& p) {
  f::require_object(p, "payload");
  R r;
  r.run_id = f::req_string(p, "run_id");
  r.task_id = f::opt_string(p, "task_id");
  r.owner = f::req_string(p, "owner");
  r.ttl_ms = f::req_unsigned(p, "ttl_ms");
  return r;
}

template <typename R>
OrderedJson attempt_payload(const R& r) {
  OrderedJson p = OrderedJson::object();
  p["run_id"] = r.run_id;
  p["attempt_id"] = r.attempt_id;
  p["lease_epoch"] = r.lease_epoch;
  p["ttl_ms"] = r.ttl_ms;
  return p;
}

template <typename R>
R attempt_request(const OrderedJson& p) {
  f::require_object(p, "payload");
  R r;
  r.run_id = f::req_string(p, "run_id");
  r.attempt_id = f::req_string(p, "attempt_id");
  r.lease_epoch = f::req_unsigned(p, "lease_epoch");
  r.ttl_ms = f::req_unsigned(p, "ttl_ms");
  return r;
}

std::string run_id_only(const OrderedJson& p) {
  f::require_object(p, "payload");
  return f::req_string(p, "run_id");
}

// The tagged object's `type`, and its `payload` (null when absent), read
// where it is: a payload may be megabytes, and a copy of it would be made
// for every frame.
struct Typed {
  std::string type;
  const OrderedJson& payload;
};
Typed read_typed(const OrderedJson& j, std::string_view what) {
  static const OrderedJson kAbsent(nullptr);
  f::require_object(j, what);
  std::string type = f::req_string(j, "type");
  const OrderedJson* payload = f::find(j, "payload");
  return {std::move(type), payload ? *payload : kAbsent};
}

template <typename F>
auto in_payload(const OrderedJson& payload, F&& read) {
  return f::nested(payload, "payload", std::forward<F>(read));
}

std::uint32_t read_version(const OrderedJson& j) {
  return static_cast<std::uint32_t>(
      f::as_unsigned(f::require(j, "version"), "version", 0xffffffffu));
}

}  // namespace

const char* request_type_name(const ControlRequest& request) {
  static constexpr const char* kNames[] = {
      "ping",        "acquire_lease", "takeover_lease",         "bind_attempt",
      "renew_lease", "commit_run",    "get_run",                "list_runs",
      "get_attempt", "publish_attempt_active", "heartbeat_attempt", "publish_attempt_terminal",
      "append_trajectory"};
  static_assert(std::size(kNames) == std::variant_size_v<ControlRequest>);
  return kNames[request.index()];
}

const char* response_type_name(const ControlResponse& response) {
  static constexpr const char* kNames[] = {"pong", "lease_acquire", "commit_run",
                                           "boolean", "run", "runs", "attempt",
                                           "trajectory_append", "error"};
  static_assert(std::size(kNames) == std::variant_size_v<ControlResponse>);
  return kNames[response.index()];
}

const char* expected_response_type(const ControlRequest& request) {
  return std::visit(
      Overloaded{
          [](const PingRequest&) { return "pong"; },
          [](const AcquireLeaseRequest&) { return "lease_acquire"; },
          [](const TakeoverLeaseRequest&) { return "lease_acquire"; },
          [](const CommitRunRequest&) { return "commit_run"; },
          [](const GetRunRequest&) { return "run"; },
          [](const ListRunsRequest&) { return "runs"; },
          [](const GetAttemptRequest&) { return "attempt"; },
          [](const AppendTrajectoryRequest&) { return "trajectory_append"; },
          [](const auto&) { return "boolean"; },
      },
      request);
}

OrderedJson to_json(const ControlRequest& request) {
  const char* type = request_type_name(request);
  return std::visit(
      Overloaded{
          [&](const PingRequest&) { return typed(type); },
          [&](const ListRunsRequest& r) {
            if (!r.after && !r.limit) return typed(type);
            OrderedJson p = OrderedJson::object();
            if (r.after) p["after"] = *r.after;
            if (r.limit) p["limit"] = *r.limit;
            return typed(type, std::move(p));
          },
          [&](const AcquireLeaseRequest& r) { return typed(type, lease_payload(r)); },
          [&](const TakeoverLeaseRequest& r) { return typed(type, lease_payload(r)); },
          [&](const BindAttemptRequest& r) {
            OrderedJson p = OrderedJson::object();
            p["run_id"] = r.run_id;
            p["epoch"] = r.epoch;
            p["attempt_id"] = r.attempt_id;
            return typed(type, std::move(p));
          },
          [&](const RenewLeaseRequest& r) {
            OrderedJson p = OrderedJson::object();
            p["run_id"] = r.run_id;
            p["epoch"] = r.epoch;
            p["owner"] = r.owner;
            p["ttl_ms"] = r.ttl_ms;
            return typed(type, std::move(p));
          },
          [&](const CommitRunRequest& r) { return typed(type, to_json(r.commit)); },
          [&](const GetRunRequest& r) {
            OrderedJson p = OrderedJson::object();
            p["run_id"] = r.run_id;
            return typed(type, std::move(p));
          },
          [&](const GetAttemptRequest& r) {
            OrderedJson p = OrderedJson::object();
            p["run_id"] = r.run_id;
            return typed(type, std::move(p));
          },
          [&](const PublishAttemptActiveRequest& r) { return typed(type, attempt_payload(r)); },
          [&](const HeartbeatAttemptRequest& r) { return typed(type, attempt_payload(r)); },
          [&](const PublishAttemptTerminalRequest& r) {
            OrderedJson p = OrderedJson::object();
            p["run_id"] = r.run_id;
            p["attempt_id"] = r.attempt_id;
            p["lease_epoch"] = r.lease_epoch;
            p["result"] = r.result;
            return typed(type, std::move(p));
          },
          [&](const AppendTrajectoryRequest& r) { return typed(type, to_json(r.append)); },
      },
      request);
}

ControlRequest control_request_from_json(const OrderedJson& j) {
  Typed typed_request = read_typed(j, "request");
  const std::string& type = typed_request.type;
  const OrderedJson& p = typed_request.payload;
  if (type == "ping") return PingRequest{};
  if (type == "list_runs") {
    if (p.is_null()) return ListRunsRequest{};
    return in_payload(p, [](const OrderedJson& p) {
      f::require_object(p, "payload");
      return ListRunsRequest{f::opt_string(p, "after"), f::opt_unsigned(p, "limit")};
    });
  }
  if (type == "acquire_lease") return in_payload(p, lease_request<AcquireLeaseRequest>);
  if (type == "takeover_lease") return in_payload(p, lease_request<TakeoverLeaseRequest>);
  if (type == "bind_attempt") {
    return in_payload(p, [](const OrderedJson& p) {
      f::require_object(p, "payload");
      return BindAttemptRequest{f::req_string(p, "run_id"), f::req_unsigned(p, "epoch"),
                                f::req_string(p, "attempt_id")};
    });
  }
  if (type == "renew_lease") {
    return in_payload(p, [](const OrderedJson& p) {
      f::require_object(p, "payload");
      return RenewLeaseRequest{f::req_string(p, "run_id"), f::req_unsigned(p, "epoch"),
                               f::req_string(p, "owner"), f::req_unsigned(p, "ttl_ms")};
    });
  }
  if (type == "commit_run") return CommitRunRequest{in_payload(p, run_commit_from_json)};
  if (type == "get_run") return GetRunRequest{in_payload(p, run_id_only)};
  if (type == "get_attempt") return GetAttemptRequest{in_payload(p, run_id_only)};
  if (type == "publish_attempt_active") {
    return in_payload(p, attempt_request<PublishAttemptActiveRequest>);
  }
  if (type == "heartbeat_attempt") return in_payload(p, attempt_request<HeartbeatAttemptRequest>);
  if (type == "publish_attempt_terminal") {
    return in_payload(p, [](const OrderedJson& p) {
      f::require_object(p, "payload");
      PublishAttemptTerminalRequest r;
      r.run_id = f::req_string(p, "run_id");
      r.attempt_id = f::req_string(p, "attempt_id");
      r.lease_epoch = f::req_unsigned(p, "lease_epoch");
      r.result = f::require(p, "result");
      return r;
    });
  }
  if (type == "append_trajectory") {
    return AppendTrajectoryRequest{in_payload(p, trajectory_request_from_json)};
  }
  throw Error("unknown request type `" + type + "`");
}

OrderedJson to_json(const ControlResponse& response) {
  const char* type = response_type_name(response);
  return std::visit(
      Overloaded{
          [&](const PongResponse&) { return typed(type); },
          [&](const LeaseAcquireResponse& r) { return typed(type, to_json(r.outcome)); },
          [&](const CommitRunResponse& r) { return typed(type, to_json(r.outcome)); },
          [&](const BooleanResponse& r) { return typed(type, r.value); },
          [&](const RunResponse& r) {
            return typed(type, r.run ? to_json(*r.run) : OrderedJson(nullptr));
          },
          [&](const RunsResponse& r) {
            OrderedJson runs = OrderedJson::array();
            for (const auto& run : r.runs) runs.push_back(to_json(run));
            return typed(type, std::move(runs));
          },
          [&](const AttemptResponse& r) {
            return typed(type, r.attempt ? to_json(*r.attempt) : OrderedJson(nullptr));
          },
          [&](const TrajectoryAppendedResponse& r) { return typed(type, to_json(r.appended)); },
          [&](const ErrorResponse& r) {
            OrderedJson p = OrderedJson::object();
            p["message"] = r.message;
            return typed(type, std::move(p));
          },
      },
      response);
}

ControlResponse control_response_from_json(const OrderedJson& j) {
  Typed typed_response = read_typed(j, "response");
  const std::string& type = typed_response.type;
  const OrderedJson& p = typed_response.payload;
  if (type == "pong") return PongResponse{};
  if (type == "lease_acquire") return LeaseAcquireResponse{in_payload(p, lease_outcome_from_json)};
  if (type == "commit_run") return CommitRunResponse{in_payload(p, commit_outcome_from_json)};
  if (type == "boolean") {
    if (!p.is_boolean()) f::wrong_type("payload", "a boolean");
    return BooleanResponse{p.get<bool>()};
  }
  if (type == "run") {
    if (p.is_null()) return RunResponse{};
    return RunResponse{in_payload(p, run_control_from_json)};
  }
  if (type == "runs") {
    if (!p.is_array()) f::wrong_type("payload", "a list");
    RunsResponse r;
    for (std::size_t i = 0; i < p.size(); ++i) {
      r.runs.push_back(with_context("`payload`[" + std::to_string(i) + "]",
                                    [&] { return run_control_from_json(p[i]); }));
    }
    return r;
  }
  if (type == "attempt") {
    if (p.is_null()) return AttemptResponse{};
    return AttemptResponse{in_payload(p, attempt_from_json)};
  }
  if (type == "trajectory_append") {
    return TrajectoryAppendedResponse{in_payload(p, trajectory_response_from_json)};
  }
  if (type == "error") {
    return in_payload(p, [](const OrderedJson& p) {
      f::require_object(p, "payload");
      return ErrorResponse{f::req_string(p, "message")};
    });
  }
  throw Error("unknown response type `" + type + "`");
}

std::string encode_request_envelope(std::uint64_t request_id, std::string_view auth_token,
                                    const ControlRequest& request) {
  OrderedJson out = OrderedJson::object();
  out["version"] = kControlProtocolVersion;
  out["request_id"] = request_id;
  out["auth_token"] = std::string(auth_token);
  out["request"] = to_json(request);
  return to_compact(out);
}

std::string encode_response_envelope(std::uint64_t request_id, const ControlResponse& response) {
  OrderedJson out = OrderedJson::object();
  out["version"] = kControlProtocolVersion;
  out["request_id"] = request_id;
  out["response"] = to_json(response);
  // Replaced rather than refused: an error message may quote bytes of a
  // client's invalid frame, and the answer must still go out.
  return out.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

ResponseEnvelope decode_response_envelope(std::string_view line) {
  OrderedJson j = parse_control_frame(line);
  f::require_object(j, "response envelope");
  ResponseEnvelope e;
  e.version = read_version(j);
  e.request_id = f::req_unsigned(j, "request_id");
  e.response = f::nested(f::require(j, "response"), "response", control_response_from_json);
  return e;
}

RequestEnvelope decode_request_envelope(std::string_view line) {
  RequestEnvelope e;
  try {
    OrderedJson j = parse_control_frame(line);
    f::require_object(j, "request envelope");
    // The id first, so that every later fault is answered under it.
    e.request_id = f::req_unsigned(j, "request_id");
    e.version = read_version(j);
    if (const OrderedJson* token = f::find(j, "auth_token"); token && token->is_string()) {
      e.auth_token = token->get<std::string>();
    }
    if (*e.version != kControlProtocolVersion) return e;
    e.request = f::nested(f::require(j, "request"), "request", control_request_from_json);
  } catch (...) {
    e.problem = current_error().render();
  }
  return e;
}

OrderedJson parse_control_frame(std::string_view line, std::size_t max_depth) {
  // Counted over the raw bytes, outside strings: a frame of a million opening
  // brackets is refused before the parser allocates a value for each.
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : line) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) {
        throw Error("JSON nesting exceeds " + std::to_string(max_depth) + " levels");
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return parse_ordered_json(line);
}

std::string encode_serve_ready(const ServeReady& ready) {
  OrderedJson out = OrderedJson::object();
  out["version"] = ready.version;
  out["warehouse_endpoint"] = nullptr;
  if (ready.control) {
    OrderedJson control = OrderedJson::object();
    control["endpoint"] = ready.control->endpoint;
    control["auth_token"] = ready.control->auth_token;
    out["control"] = std::move(control);
  } else {
    out["control"] = nullptr;
  }
  out["gateway_endpoint"] = nullptr;
  out["gateway_admin_endpoint"] = nullptr;
  out["gateway_dataset"] = nullptr;
  out["gateway_split"] = nullptr;
  return to_compact(out);
}

ServeReady decode_serve_ready(std::string_view line) {
  return with_context("decode Annalet readiness", [&] {
    OrderedJson j = parse_control_frame(line);
    f::require_object(j, "AnnaletServeReady");
    ServeReady ready;
    ready.version = read_version(j);
    if (const OrderedJson* c = f::find(j, "control"); c && !c->is_null()) {
      ready.control = f::nested(*c, "control", [](const OrderedJson& c) {
        f::require_object(c, "AnnaletServeControlReady");
        return ServeReadyControl{f::req_string(c, "endpoint"), f::req_string(c, "auth_token")};
      });
    }
    return ready;
  });
}

boost::asio::ip::tcp::endpoint parse_socket_address(std::string_view text) {
  auto invalid = [&] { return Error("invalid socket address " + quoted(text)); };
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) throw invalid();
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto port = parse_decimal_u64(text.substr(colon + 1));
  if (!port || *port > 65535) throw invalid();
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) throw invalid();
  return {address, static_cast<unsigned short>(*port)};
}

bool is_loopback_address(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

ControlEndpoint control_endpoint_from_readiness(std::string_view line) {
  ServeReady ready = decode_serve_ready(line);
  if (ready.version != kControlProtocolVersion) {
    throw Error("unsupported Annalet serve readiness version " + std::to_string(ready.version));
  }
  if (!ready.control) throw Error("Annalet serve readiness omitted Control");
  auto endpoint = with_context("parse Annalet control endpoint",
                               [&] { return parse_socket_address(ready.control->endpoint); });
  if (!is_loopback_address(endpoint.address())) {
    throw Error("Annalet returned a non-loopback endpoint");
  }
  return {endpoint, ready.control->auth_token};
}

}  // namespace drovar
