// The Run description written to `run-spec.json` for the run supervisor, and
// the records nested in it. Fields are written in declaration order; optional
// fields are left out entirely when absent (never written as null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace drovar {

enum class StreamMode { kInherit, kCapture, kNull };  // "inherit", "capture", "null"

struct ProcessInvocation {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  OrderedJson env =
      OrderedJson::object();  // string → string, added to (or replacing) the environment
  bool inherit_env = true;    // start from the supervisor's own environment
  StreamMode stdin_mode = StreamMode::kInherit;   // key "stdin"
  StreamMode stdout_mode = StreamMode::kInherit;  // key "stdout"
  StreamMode stderr_mode = StreamMode::kInherit;  // key "stderr"
  bool operator==(const ProcessInvocation&) const = default;
};

struct AgentRef {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> adapter;
  bool operator==(const AgentRef&) const = default;
};

struct ResourceLimits {
  std::optional<std::uint64_t> memory_bytes;
  std::optional<std::uint64_t> processes;
  std::optional<std::uint64_t> cpu_time_ms;
  std::optional<std::uint64_t> open_files;
  std::optional<std::uint64_t> file_size_bytes;
  bool operator==(const ResourceLimits&) const = default;
};

enum class PolicyMode { kAudit, kEnforce };  // "audit", "enforce"

struct RuntimeConfig {
  std::optional<std::uint64_t> timeout_ms;  // absent: no deadline
  std::uint64_t termination_grace_ms = 2000;
  std::uint64_t max_output_bytes = 1048576;  // per captured stream
  ResourceLimits resource_limits;
  PolicyMode policy_mode = PolicyMode::kAudit;
  bool operator==(const RuntimeConfig&) const = default;
};

enum class FilesystemAccess { kRead, kReadWrite };  // "read", "read_write"

struct FilesystemCapability {
  std::string path;
  FilesystemAccess access = FilesystemAccess::kRead;
  bool operator==(const FilesystemCapability&) const = default;
};

enum class NetworkTransport { kHttp, kHttps, kTcpTunnel };  // "http", "https", "tcp_tunnel"

struct NetworkAccessRule {
  std::string host;
  std::vector<std::uint16_t> ports;
  std::vector<NetworkTransport> transports;
  bool allow_private_ips = false;
  bool operator==(const NetworkAccessRule&) const = default;
};

struct NetworkBandwidthLimit {
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::uint64_t bytes_per_second = 0;
  bool operator==(const NetworkBandwidthLimit&) const = default;
};

// Tagged by "mode"; only the fields of the active mode are written.
struct NetworkCapability {
  enum class Mode {
    kAmbient,
    kDeny,
    kAllowList,
    kPolicy
  };                                           // "ambient", "deny", "allow_list", "policy"
  enum class DefaultAction { kAllow, kDeny };  // "allow", "deny"

  Mode mode = Mode::kAmbient;
  // allow_list
  std::vector<std::string> hosts;
  std::vector<NetworkAccessRule> rules;
  // policy
  DefaultAction default_action = DefaultAction::kDeny;
  std::vector<NetworkAccessRule> allow;
  std::vector<NetworkAccessRule> deny;
  std::vector<NetworkBandwidthLimit> limits;
  bool operator==(const NetworkCapability&) const = default;
};

// Always written with all six fields.
struct CapabilitySet {
  std::vector<std::string> models;
  std::vector<std::string> tools;
  std::vector<FilesystemCapability> filesystem;
  NetworkCapability network;
  std::vector<std::string> secrets;
  bool allow_subprocess = false;
  bool operator==(const CapabilitySet&) const = default;
};

// Where and how a Run reaches the embedded Supervisor.
struct SupervisorBootstrap {
  std::string endpoint;  // "tcp://127.0.0.1:PORT"
  std::string token;
  std::uint64_t controller_epoch = 0;
  std::uint64_t connect_timeout_ms = 0;
  // The run-control store the Run publishes its Attempt to ("tcp://HOST:PORT",
  // loopback only) and the token it answers to; the Run publishes nothing
  // unless both are present.
  std::optional<std::string> attempt_registry_uri;
  std::uint64_t attempt_ttl_ms = 0;
  std::optional<std::string> attempt_registry_token;
  bool operator==(const SupervisorBootstrap&) const = default;
};

struct RunSpec {
  std::uint64_t schema_version = 1;
  std::string run_id;
  std::uint64_t lease_epoch = 0;
  std::optional<std::string> task_id;
  std::optional<std::string> parent_run_id;
  AgentRef agent;
  ProcessInvocation invocation;  // written as {"process": {...}}
  OrderedJson input;             // any JSON
  RuntimeConfig runtime;
  CapabilitySet capabilities;
  std::optional<SupervisorBootstrap> supervisor;
  OrderedJson metadata = OrderedJson::object();  // string → any JSON

  OrderedJson to_json() const;
  // Reads a spec; throws Error naming the offending field. Absent optional
  // fields and fields with defaults take their defaults.
  static RunSpec from_json(const OrderedJson& j);
  bool operator==(const RunSpec&) const = default;
};

// `run-spec.json` as written: two-space indentation, fields in declaration
// order, with `input_json` (one JSON text, as encoded by its producer) in the
// place of `spec.input`. The text is laid out, not decoded: a task's arguments
// may be large, and they are never parsed again just to be indented. A valid
// JSON text comes out exactly as `to_pretty` lays out the same value.
std::string run_spec_text(const RunSpec& spec, std::string_view input_json);

OrderedJson to_json(const SupervisorBootstrap& b);
SupervisorBootstrap supervisor_bootstrap_from_json(const OrderedJson& j);
OrderedJson to_json(const NetworkBandwidthLimit& l);
NetworkBandwidthLimit bandwidth_limit_from_json(const OrderedJson& j);

}  // namespace drovar
