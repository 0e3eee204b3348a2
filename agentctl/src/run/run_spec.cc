#include "run/run_spec.h"

#include <limits>
#include <string_view>

#include "base/error.h"
#include "run/json_fields.h"

namespace drovar {
namespace {

using namespace fields;

constexpr std::uint64_t kMaxPort = std::numeric_limits<std::uint16_t>::max();

// ---- enum names ---------------------------------------------------------

const char* stream_mode_name(StreamMode m) {
  switch (m) {
    case StreamMode::kInherit: return "inherit";
    case StreamMode::kCapture: return "capture";
    case StreamMode::kNull: return "null";
  }
  return "inherit";
}

std::optional<StreamMode> parse_stream_mode(std::string_view s) {
  if (s == "inherit") return StreamMode::kInherit;
  if (s == "capture") return StreamMode::kCapture;
  if (s == "null") return StreamMode::kNull;
  return std::nullopt;
}

const char* policy_mode_name(PolicyMode m) {
  return m == PolicyMode::kEnforce ? "enforce" : "audit";
}

std::optional<PolicyMode> parse_policy_mode(std::string_view s) {
  if (s == "audit") return PolicyMode::kAudit;
  if (s == "enforce") return PolicyMode::kEnforce;
  return std::nullopt;
}

const char* access_name(FilesystemAccess a) {
  return a == FilesystemAccess::kReadWrite ? "read_write" : "read";
}

std::optional<FilesystemAccess> parse_access(std::string_view s) {
  if (s == "read") return FilesystemAccess::kRead;
  if (s == "read_write") return FilesystemAccess::kReadWrite;
  return std::nullopt;
}

const char* transport_name(NetworkTransport t) {
  switch (t) {
    case NetworkTransport::kHttp: return "http";
    case NetworkTransport::kHttps: return "https";
    case NetworkTransport::kTcpTunnel: return "tcp_tunnel";
  }
  return "http";
}

std::optional<NetworkTransport> parse_transport(std::string_view s) {
  if (s == "http") return NetworkTransport::kHttp;
  if (s == "https") return NetworkTransport::kHttps;
  if (s == "tcp_tunnel") return NetworkTransport::kTcpTunnel;
  return std::nullopt;
}

using NetMode = NetworkCapability::Mode;
using NetDefault = NetworkCapability::DefaultAction;

const char* network_mode_name(NetMode m) {
  switch (m) {
    case NetMode::kAmbient: return "ambient";
    case NetMode::kDeny: return "deny";
    case NetMode::kAllowList: return "allow_list";
    case NetMode::kPolicy: return "policy";
  }
  return "ambient";
}

std::optional<NetMode> parse_network_mode(std::string_view s) {
  if (s == "ambient") return NetMode::kAmbient;
  if (s == "deny") return NetMode::kDeny;
  if (s == "allow_list") return NetMode::kAllowList;
  if (s == "policy") return NetMode::kPolicy;
  return std::nullopt;
}

const char* default_action_name(NetDefault a) { return a == NetDefault::kAllow ? "allow" : "deny"; }

std::optional<NetDefault> parse_default_action(std::string_view s) {
  if (s == "allow") return NetDefault::kAllow;
  if (s == "deny") return NetDefault::kDeny;
  return std::nullopt;
}

template <typename T, typename Parse>
T enum_or(const OrderedJson& j, std::string_view key, T fallback, Parse parse) {
  const OrderedJson* v = find(j, key);
  return v ? as_enum(*v, key, parse) : fallback;
}

// ---- writers ------------------------------------------------------------

OrderedJson strings_json(const std::vector<std::string>& v) {
  OrderedJson a = OrderedJson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

OrderedJson invocation_json(const ProcessInvocation& p) {
  OrderedJson j = OrderedJson::object();
  j["program"] = p.program;
  j["args"] = strings_json(p.args);
  if (p.cwd) j["cwd"] = *p.cwd;
  j["env"] = p.env;
  j["inherit_env"] = p.inherit_env;
  j["stdin"] = stream_mode_name(p.stdin_mode);
  j["stdout"] = stream_mode_name(p.stdout_mode);
  j["stderr"] = stream_mode_name(p.stderr_mode);
  return j;
}

OrderedJson agent_json(const AgentRef& a) {
  OrderedJson j = OrderedJson::object();
  j["name"] = a.name;
  if (a.version) j["version"] = *a.version;
  if (a.adapter) j["adapter"] = *a.adapter;
  return j;
}

OrderedJson limits_json(const ResourceLimits& r) {
  OrderedJson j = OrderedJson::object();
  if (r.memory_bytes) j["memory_bytes"] = *r.memory_bytes;
  if (r.processes) j["processes"] = *r.processes;
  if (r.cpu_time_ms) j["cpu_time_ms"] = *r.cpu_time_ms;
  if (r.open_files) j["open_files"] = *r.open_files;
  if (r.file_size_bytes) j["file_size_bytes"] = *r.file_size_bytes;
  return j;
}

OrderedJson runtime_json(const RuntimeConfig& r) {
  OrderedJson j = OrderedJson::object();
  if (r.timeout_ms) j["timeout_ms"] = *r.timeout_ms;
  j["termination_grace_ms"] = r.termination_grace_ms;
  j["max_output_bytes"] = r.max_output_bytes;
  j["resource_limits"] = limits_json(r.resource_limits);
  j["policy_mode"] = policy_mode_name(r.policy_mode);
  return j;
}

OrderedJson rule_json(const NetworkAccessRule& r) {
  OrderedJson j = OrderedJson::object();
  j["host"] = r.host;
  OrderedJson ports = OrderedJson::array();
  for (auto p : r.ports) ports.push_back(p);
  j["ports"] = std::move(ports);
  OrderedJson transports = OrderedJson::array();
  for (auto t : r.transports) transports.push_back(transport_name(t));
  j["transports"] = std::move(transports);
  j["allow_private_ips"] = r.allow_private_ips;
  return j;
}

OrderedJson rules_json(const std::vector<NetworkAccessRule>& rules) {
  OrderedJson a = OrderedJson::array();
  for (const auto& r : rules) a.push_back(rule_json(r));
  return a;
}

OrderedJson network_json(const NetworkCapability& n) {
  OrderedJson j = OrderedJson::object();
  j["mode"] = network_mode_name(n.mode);
  switch (n.mode) {
    case NetMode::kAmbient:
    case NetMode::kDeny: break;
    case NetMode::kAllowList:
      j["hosts"] = strings_json(n.hosts);
      j["rules"] = rules_json(n.rules);
      break;
    case NetMode::kPolicy: {
      j["default_action"] = default_action_name(n.default_action);
      j["allow"] = rules_json(n.allow);
      j["deny"] = rules_json(n.deny);
      OrderedJson limits = OrderedJson::array();
      for (const auto& l : n.limits) limits.push_back(to_json(l));
      j["limits"] = std::move(limits);
      break;
    }
  }
  return j;
}

OrderedJson capabilities_json(const CapabilitySet& c) {
  OrderedJson j = OrderedJson::object();
  j["models"] = strings_json(c.models);
  j["tools"] = strings_json(c.tools);
  OrderedJson fs = OrderedJson::array();
  for (const auto& f : c.filesystem) {
    OrderedJson e = OrderedJson::object();
    e["path"] = f.path;
    e["access"] = access_name(f.access);
    fs.push_back(std::move(e));
  }
  j["filesystem"] = std::move(fs);
  j["network"] = network_json(c.network);
  j["secrets"] = strings_json(c.secrets);
  j["allow_subprocess"] = c.allow_subprocess;
  return j;
}

// ---- readers ------------------------------------------------------------

OrderedJson string_map(const OrderedJson& v, std::string_view key) {
  if (!v.is_object()) wrong_type(key, "a map of strings");
  for (const auto& [k, e] : v.items()) {
    if (!e.is_string()) wrong_type(key, "a map of strings");
  }
  return v;
}

ProcessInvocation read_process(const OrderedJson& j) {
  require_object(j, "a process invocation");
  ProcessInvocation p;
  p.program = req_string(j, "program");
  p.args = strings_or_empty(j, "args");
  p.cwd = opt_string(j, "cwd");
  if (const OrderedJson* env = find(j, "env")) p.env = string_map(*env, "env");
  p.inherit_env = bool_or(j, "inherit_env", true);
  p.stdin_mode = enum_or(j, "stdin", StreamMode::kInherit, parse_stream_mode);
  p.stdout_mode = enum_or(j, "stdout", StreamMode::kInherit, parse_stream_mode);
  p.stderr_mode = enum_or(j, "stderr", StreamMode::kInherit, parse_stream_mode);
  return p;
}

// RunInvocation: an object whose one known key names the variant.
ProcessInvocation read_invocation(const OrderedJson& j) {
  require_object(j, "a run invocation");
  if (const OrderedJson* p = find(j, "process")) {
    return nested(*p, "process", read_process);
  }
  if (j.size() == 1) unknown_variant("invocation", j.begin().key());
  throw Error("expected a run invocation with the single key `process`");
}

AgentRef read_agent(const OrderedJson& j) {
  require_object(j, "an agent reference");
  AgentRef a;
  a.name = req_string(j, "name");
  a.version = opt_string(j, "version");
  a.adapter = opt_string(j, "adapter");
  return a;
}

ResourceLimits read_limits(const OrderedJson& j) {
  require_object(j, "resource limits");
  ResourceLimits r;
  r.memory_bytes = opt_unsigned(j, "memory_bytes");
  r.processes = opt_unsigned(j, "processes");
  r.cpu_time_ms = opt_unsigned(j, "cpu_time_ms");
  r.open_files = opt_unsigned(j, "open_files");
  r.file_size_bytes = opt_unsigned(j, "file_size_bytes");
  return r;
}

RuntimeConfig read_runtime(const OrderedJson& j) {
  require_object(j, "a runtime configuration");
  RuntimeConfig r;
  r.timeout_ms = opt_unsigned(j, "timeout_ms");
  r.termination_grace_ms = unsigned_or(j, "termination_grace_ms", r.termination_grace_ms);
  r.max_output_bytes = unsigned_or(j, "max_output_bytes", r.max_output_bytes);
  if (const OrderedJson* l = find(j, "resource_limits")) {
    r.resource_limits = nested(*l, "resource_limits", read_limits);
  }
  r.policy_mode = enum_or(j, "policy_mode", PolicyMode::kAudit, parse_policy_mode);
  return r;
}

FilesystemCapability read_filesystem(const OrderedJson& j) {
  require_object(j, "a filesystem capability");
  FilesystemCapability f;
  f.path = req_string(j, "path");
  f.access = enum_or(j, "access", FilesystemAccess::kRead, parse_access);
  return f;
}

NetworkAccessRule read_rule(const OrderedJson& j) {
  require_object(j, "a network access rule");
  NetworkAccessRule r;
  r.host = req_string(j, "host");
  if (const OrderedJson* ports = find(j, "ports")) {
    if (!ports->is_array()) wrong_type("ports", "a list of port numbers");
    for (const auto& p : *ports) {
      r.ports.push_back(static_cast<std::uint16_t>(as_unsigned(p, "ports", kMaxPort)));
    }
  }
  if (const OrderedJson* ts = find(j, "transports")) {
    if (!ts->is_array()) wrong_type("transports", "a list");
    for (const auto& t : *ts) r.transports.push_back(as_enum(t, "transports", parse_transport));
  }
  r.allow_private_ips = bool_or(j, "allow_private_ips", false);
  return r;
}

NetworkCapability read_network(const OrderedJson& j) {
  require_object(j, "a network capability");
  NetworkCapability n;
  n.mode = as_enum(require(j, "mode"), "mode", parse_network_mode);
  switch (n.mode) {
    case NetMode::kAmbient:
    case NetMode::kDeny: break;
    case NetMode::kAllowList:
      n.hosts = strings_or_empty(j, "hosts");
      n.rules = records_or_empty(j, "rules", read_rule);
      break;
    case NetMode::kPolicy:
      n.default_action = enum_or(j, "default_action", NetDefault::kDeny, parse_default_action);
      n.allow = records_or_empty(j, "allow", read_rule);
      n.deny = records_or_empty(j, "deny", read_rule);
      n.limits = records_or_empty(j, "limits", bandwidth_limit_from_json);
      break;
  }
  return n;
}

CapabilitySet read_capabilities(const OrderedJson& j) {
  require_object(j, "a capability set");
  CapabilitySet c;
  c.models = strings_or_empty(j, "models");
  c.tools = strings_or_empty(j, "tools");
  c.filesystem = records_or_empty(j, "filesystem", read_filesystem);
  if (const OrderedJson* n = find(j, "network")) c.network = nested(*n, "network", read_network);
  c.secrets = strings_or_empty(j, "secrets");
  c.allow_subprocess = bool_or(j, "allow_subprocess", false);
  return c;
}

}  // namespace

OrderedJson to_json(const NetworkBandwidthLimit& l) {
  OrderedJson j = OrderedJson::object();
  if (l.host) j["host"] = *l.host;
  if (l.port) j["port"] = *l.port;
  j["bytes_per_second"] = l.bytes_per_second;
  return j;
}

NetworkBandwidthLimit bandwidth_limit_from_json(const OrderedJson& j) {
  require_object(j, "a network bandwidth limit");
  NetworkBandwidthLimit l;
  l.host = opt_string(j, "host");
  if (const OrderedJson* p = find(j, "port"); p && !p->is_null()) {
    l.port = static_cast<std::uint16_t>(as_unsigned(*p, "port", kMaxPort));
  }
  l.bytes_per_second = req_unsigned(j, "bytes_per_second");
  return l;
}

OrderedJson to_json(const SupervisorBootstrap& b) {
  OrderedJson j = OrderedJson::object();
  j["endpoint"] = b.endpoint;
  j["token"] = b.token;
  j["controller_epoch"] = b.controller_epoch;
  j["connect_timeout_ms"] = b.connect_timeout_ms;
  if (b.attempt_registry_uri) j["attempt_registry_uri"] = *b.attempt_registry_uri;
  j["attempt_ttl_ms"] = b.attempt_ttl_ms;
  if (b.attempt_registry_token) j["attempt_registry_token"] = *b.attempt_registry_token;
  return j;
}

SupervisorBootstrap supervisor_bootstrap_from_json(const OrderedJson& j) {
  require_object(j, "a Supervisor bootstrap");
  SupervisorBootstrap b;
  b.endpoint = req_string(j, "endpoint");
  b.token = req_string(j, "token");
  b.controller_epoch = req_unsigned(j, "controller_epoch");
  b.connect_timeout_ms = req_unsigned(j, "connect_timeout_ms");
  b.attempt_registry_uri = opt_string(j, "attempt_registry_uri");
  b.attempt_ttl_ms = req_unsigned(j, "attempt_ttl_ms");
  b.attempt_registry_token = opt_string(j, "attempt_registry_token");
  return b;
}

OrderedJson RunSpec::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["schema_version"] = schema_version;
  j["run_id"] = run_id;
  j["lease_epoch"] = lease_epoch;
  if (task_id) j["task_id"] = *task_id;
  if (parent_run_id) j["parent_run_id"] = *parent_run_id;
  j["agent"] = agent_json(agent);
  OrderedJson inv = OrderedJson::object();
  inv["process"] = invocation_json(invocation);
  j["invocation"] = std::move(inv);
  j["input"] = input;
  j["runtime"] = runtime_json(runtime);
  j["capabilities"] = capabilities_json(capabilities);
  if (supervisor) j["supervisor"] = drovar::to_json(*supervisor);
  j["metadata"] = metadata;
  return j;
}

namespace {

void new_line(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Lays out one JSON text as to_pretty would at `depth`: a line per member and
// element, ": " after keys, empty containers kept as "{}" and "[]". Strings
// are copied byte for byte; whitespace outside them is dropped.
void append_indented(std::string& out, std::string_view text, int depth) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[': {
        std::size_t next = i + 1;
        while (next < text.size() && json_space(text[next])) ++next;
        char close = c == '{' ? '}' : ']';
        out += c;
        if (next < text.size() && text[next] == close) {
          out += close;
          i = next;
        } else {
          new_line(out, ++depth);
        }
        break;
      }
      case '}':
      case ']':
        new_line(out, --depth);
        out += c;
        break;
      case ',':
        out += c;
        new_line(out, depth);
        break;
      case ':': out += ": "; break;
      default:
        if (!json_space(c)) out += c;
    }
  }
}

}  // namespace

std::string run_spec_text(const RunSpec& spec, std::string_view input_json) {
  // The fields before `input` and after it, each laid out as a document of its
  // own; the input goes between them at the depth of a top-level member.
  OrderedJson before = OrderedJson::object();
  OrderedJson after = OrderedJson::object();
  bool past_input = false;
  RunSpec without_input = spec;
  without_input.input = nullptr;
  OrderedJson fields = without_input.to_json();
  for (auto& [key, value] : fields.items()) {
    if (key == "input") {
      past_input = true;
    } else {
      (past_input ? after : before)[key] = std::move(value);
    }
  }
  std::string head = to_pretty(before);  // "{\n  ...\n}"
  std::string tail = to_pretty(after);
  head.resize(head.size() - 2);  // drops "\n}"
  std::string text;
  // Room for the input as it is and a little layout; a large input is
  // mostly one long string, which the layout leaves as it is.
  text.reserve(head.size() + input_json.size() + input_json.size() / 16 + tail.size() + 64);
  text.append(head).append(",\n  \"input\": ");
  append_indented(text, input_json, 1);
  text.append(",").append(tail, 1, std::string::npos);  // tail without its "{"
  return text;
}

RunSpec RunSpec::from_json(const OrderedJson& j) {
  require_object(j, "a RunSpec");
  RunSpec s;
  s.schema_version = unsigned_or(j, "schema_version", 1);
  s.run_id = req_string(j, "run_id");
  s.lease_epoch = unsigned_or(j, "lease_epoch", 0);
  s.task_id = opt_string(j, "task_id");
  s.parent_run_id = opt_string(j, "parent_run_id");
  s.agent = nested(require(j, "agent"), "agent", read_agent);
  s.invocation = nested(require(j, "invocation"), "invocation", read_invocation);
  if (const OrderedJson* input = find(j, "input")) s.input = *input;
  if (const OrderedJson* r = find(j, "runtime")) s.runtime = nested(*r, "runtime", read_runtime);
  if (const OrderedJson* c = find(j, "capabilities")) {
    s.capabilities = nested(*c, "capabilities", read_capabilities);
  }
  if (const OrderedJson* b = find(j, "supervisor"); b && !b->is_null()) {
    s.supervisor = nested(*b, "supervisor", supervisor_bootstrap_from_json);
  }
  if (const OrderedJson* m = find(j, "metadata")) {
    if (!m->is_object()) wrong_type("metadata", "a map");
    s.metadata = *m;
  }
  return s;
}

}  // namespace drovar
