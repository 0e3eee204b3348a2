// The run-control protocol: newline-delimited JSON over loopback TCP, one
// request and one response per connection, version 2.
//
//   request:  {"version":2,"request_id":N,"auth_token":"…","request":{"type":…,"payload":…}}
//   response: {"version":2,"request_id":N,"response":{"type":…,"payload":…}}
//
// Operations without content are written with the `type` key alone. This
// header holds the typed messages and their codecs; the client and the store
// both use it, so the two sides cannot drift apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/json.h"
#include "control/control_records.h"

namespace drovar {

inline constexpr std::uint32_t kControlProtocolVersion = 2;
// Longest frame either side accepts or sends, line feed excluded.
inline constexpr std::size_t kControlMaxFrameBytes = 8 * 1024 * 1024;
// Deepest JSON nesting a frame may hold; the records go four levels deep, and
// a limit keeps a hostile frame of brackets from costing memory or stack.
inline constexpr std::size_t kControlMaxJsonDepth = 128;

struct PingRequest {
  bool operator==(const PingRequest&) const = default;
};
struct AcquireLeaseRequest {
  std::string run_id;
  std::optional<std::string> task_id;
  std::string owner;
  std::uint64_t ttl_ms = 0;
  bool operator==(const AcquireLeaseRequest&) const = default;
};
// Like acquire, but also fences a live lease of another owner.
struct TakeoverLeaseRequest {
  std::string run_id;
  std::optional<std::string> task_id;
  std::string owner;
  std::uint64_t ttl_ms = 0;
  bool operator==(const TakeoverLeaseRequest&) const = default;
};
struct BindAttemptRequest {
  std::string run_id;
  std::uint64_t epoch = 0;
  std::string attempt_id;
  bool operator==(const BindAttemptRequest&) const = default;
};
struct RenewLeaseRequest {
  std::string run_id;
  std::uint64_t epoch = 0;
  std::string owner;
  std::uint64_t ttl_ms = 0;
  bool operator==(const RenewLeaseRequest&) const = default;
};
struct CommitRunRequest {
  RunCommit commit;
  bool operator==(const CommitRunRequest&) const = default;
};
struct GetRunRequest {
  std::string run_id;
  bool operator==(const GetRunRequest&) const = default;
};
// Without `limit`: every Run. With it: at most `limit` Runs whose run id
// sorts (byte-wise) after `after` (from the first when absent), in run id
// order, so that a store of a million Runs is read a page at a time. Both are
// sent in a payload only when set, so a request without them reads as before.
struct ListRunsRequest {
  std::optional<std::string> after;
  std::optional<std::uint64_t> limit;
  bool operator==(const ListRunsRequest&) const = default;
};
struct GetAttemptRequest {
  std::string run_id;
  bool operator==(const GetAttemptRequest&) const = default;
};
struct PublishAttemptActiveRequest {
  std::string run_id;
  std::string attempt_id;
  std::uint64_t lease_epoch = 0;
  std::uint64_t ttl_ms = 0;
  bool operator==(const PublishAttemptActiveRequest&) const = default;
};
struct HeartbeatAttemptRequest {
  std::string run_id;
  std::string attempt_id;
  std::uint64_t lease_epoch = 0;
  std::uint64_t ttl_ms = 0;
  bool operator==(const HeartbeatAttemptRequest&) const = default;
};
struct PublishAttemptTerminalRequest {
  std::string run_id;
  std::string attempt_id;
  std::uint64_t lease_epoch = 0;
  OrderedJson result;
  bool operator==(const PublishAttemptTerminalRequest&) const = default;
};
struct AppendTrajectoryRequest {
  TrajectoryAppendRequest append;
  bool operator==(const AppendTrajectoryRequest&) const = default;
};

// In the order of the protocol's operation table.
using ControlRequest =
    std::variant<PingRequest, AcquireLeaseRequest, TakeoverLeaseRequest, BindAttemptRequest,
                 RenewLeaseRequest, CommitRunRequest, GetRunRequest, ListRunsRequest,
                 GetAttemptRequest, PublishAttemptActiveRequest, HeartbeatAttemptRequest,
                 PublishAttemptTerminalRequest, AppendTrajectoryRequest>;

struct PongResponse {
  bool operator==(const PongResponse&) const = default;
};
struct LeaseAcquireResponse {
  LeaseAcquireOutcome outcome;
  bool operator==(const LeaseAcquireResponse&) const = default;
};
struct CommitRunResponse {
  CommitRunOutcome outcome;
  bool operator==(const CommitRunResponse&) const = default;
};
struct BooleanResponse {
  bool value = false;
  bool operator==(const BooleanResponse&) const = default;
};
struct RunResponse {
  std::optional<RunControlRecord> run;
  bool operator==(const RunResponse&) const = default;
};
struct RunsResponse {
  std::vector<RunControlRecord> runs;
  bool operator==(const RunsResponse&) const = default;
};
struct AttemptResponse {
  std::optional<AttemptRecord> attempt;
  bool operator==(const AttemptResponse&) const = default;
};
struct TrajectoryAppendedResponse {
  TrajectoryAppendResponse appended;
  bool operator==(const TrajectoryAppendedResponse&) const = default;
};
struct ErrorResponse {
  std::string message;
  bool operator==(const ErrorResponse&) const = default;
};

using ControlResponse =
    std::variant<PongResponse, LeaseAcquireResponse, CommitRunResponse, BooleanResponse,
                 RunResponse, RunsResponse, AttemptResponse, TrajectoryAppendedResponse,
                 ErrorResponse>;

// The wire name of a request ("acquire_lease") and of a response ("lease_acquire").
const char* request_type_name(const ControlRequest& request);
const char* response_type_name(const ControlResponse& response);
// The response type a request expects.
const char* expected_response_type(const ControlRequest& request);

// {"type": …, "payload": …} and back. Readers throw Error naming the fault
// ("unknown request type `x`", "`payload`: missing field `run_id`").
OrderedJson to_json(const ControlRequest& request);
OrderedJson to_json(const ControlResponse& response);
ControlRequest control_request_from_json(const OrderedJson& j);
ControlResponse control_response_from_json(const OrderedJson& j);

// The frame text of a request envelope, without its line feed.
std::string encode_request_envelope(std::uint64_t request_id, std::string_view auth_token,
                                    const ControlRequest& request);
std::string encode_response_envelope(std::uint64_t request_id, const ControlResponse& response);

struct ResponseEnvelope {
  std::uint32_t version = 0;
  std::uint64_t request_id = 0;
  ControlResponse response;
};
ResponseEnvelope decode_response_envelope(std::string_view line);

// A request envelope read by the store. Decoding goes as far as it can, so
// the store can answer a bad request under the id it was sent with.
struct RequestEnvelope {
  std::optional<std::uint32_t> version;
  std::optional<std::uint64_t> request_id;
  std::optional<std::string> auth_token;
  std::optional<ControlRequest> request;
  std::optional<std::string> problem;  // why the envelope is unusable, if it is
};
RequestEnvelope decode_request_envelope(std::string_view line);

// Parses a JSON frame after checking its nesting depth without building it.
// Throws Error on bad JSON, invalid UTF-8 or nesting deeper than `max_depth`.
OrderedJson parse_control_frame(std::string_view line, std::size_t max_depth = kControlMaxJsonDepth);

// The store's readiness line, `AnnaletServeReady`: version 2 and the control
// endpoint with the token every request must carry.
struct ServeReadyControl {
  std::string endpoint;
  std::string auth_token;
};
struct ServeReady {
  std::uint32_t version = kControlProtocolVersion;
  std::optional<ServeReadyControl> control;
};
std::string encode_serve_ready(const ServeReady& ready);
// Decodes the line; throws Error ("decode Annalet readiness: …").
ServeReady decode_serve_ready(std::string_view line);

// Parses "host:port" ("127.0.0.1:7000", "[::1]:7000" or "::1:7000"). Throws
// Error ("invalid socket address `x`").
boost::asio::ip::tcp::endpoint parse_socket_address(std::string_view text);
// IPv4 127.0.0.0/8 or exactly IPv6 ::1.
bool is_loopback_address(const boost::asio::ip::address& address);

// The client's view of a readiness line: the control endpoint, checked to be
// a loopback address, and the token. Throws Error with the messages of the
// readiness procedure ("unsupported Annalet serve readiness version 3",
// "Annalet serve readiness omitted Control", "Annalet returned a non-loopback
// endpoint", "parse Annalet control endpoint: …").
struct ControlEndpoint {
  boost::asio::ip::tcp::endpoint endpoint;
  std::string auth_token;
};
ControlEndpoint control_endpoint_from_readiness(std::string_view line);

}  // namespace drovar
