#include "run/run_spec.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace drovar {
namespace {

std::string error_of(const char* text) {
  try {
    RunSpec::from_json(parse_ordered_json(text));
  } catch (const Error& e) {
    return e.render();
  }
  return "(no error)";
}

TEST(RunSpec, DefaultsWriteTheDocumentedForm) {
  RunSpec s;
  s.run_id = "drovar-local-a~2fb";
  s.lease_epoch = 3;
  s.agent.name = "drovar";
  s.invocation.program = "python3";
  s.input = OrderedJson::object();
  EXPECT_EQ(to_compact(s.to_json()),
            R"({"schema_version":1,"run_id":"drovar-local-a~2fb","lease_epoch":3,)"
            R"("agent":{"name":"drovar"},)"
            R"("invocation":{"process":{"program":"python3","args":[],"env":{},)"
            R"("inherit_env":true,"stdin":"inherit","stdout":"inherit","stderr":"inherit"}},)"
            R"("input":{},)"
            R"("runtime":{"termination_grace_ms":2000,"max_output_bytes":1048576,)"
            R"("resource_limits":{},"policy_mode":"audit"},)"
            R"("capabilities":{"models":[],"tools":[],"filesystem":[],)"
            R"("network":{"mode":"ambient"},"secrets":[],"allow_subprocess":false},)"
            R"("metadata":{}})");
}

RunSpec full_spec() {
  RunSpec s;
  s.run_id = "drovar-j-t";
  s.lease_epoch = 18446744073709551615ull;
  s.task_id = "t";
  s.parent_run_id = "drovar-job-j";
  s.agent = {"drovar", "1.2", "py"};
  s.invocation.program = "/usr/bin/python3";
  s.invocation.args = {"-u", "-c", "print(1)"};
  s.invocation.cwd = "/tmp";
  s.invocation.env = {{"A", "1"}};
  s.invocation.inherit_env = false;
  s.invocation.stdin_mode = StreamMode::kNull;
  s.invocation.stdout_mode = StreamMode::kCapture;
  s.invocation.stderr_mode = StreamMode::kCapture;
  s.input = {{"id", "t"}, {"op", "execute"}};
  s.runtime.timeout_ms = 1000;
  s.runtime.termination_grace_ms = 5;
  s.runtime.max_output_bytes = 7;
  s.runtime.resource_limits = {1, 2, 3, 4, 5};
  s.runtime.policy_mode = PolicyMode::kEnforce;
  s.capabilities.models = {"m"};
  s.capabilities.tools = {"t1", "t2"};
  s.capabilities.filesystem = {{"/a", FilesystemAccess::kRead},
                               {"/b", FilesystemAccess::kReadWrite}};
  s.capabilities.network.mode = NetworkCapability::Mode::kPolicy;
  s.capabilities.network.default_action = NetworkCapability::DefaultAction::kAllow;
  s.capabilities.network.allow = {
      {"a.example", {80, 443}, {NetworkTransport::kHttp, NetworkTransport::kHttps}, true}};
  s.capabilities.network.deny = {{"b.example", {65535}, {NetworkTransport::kTcpTunnel}, false}};
  s.capabilities.network.limits = {{"a.example", 443, 100}, {std::nullopt, std::nullopt, 5}};
  s.capabilities.secrets = {"s"};
  s.capabilities.allow_subprocess = true;
  s.supervisor =
      SupervisorBootstrap{"tcp://127.0.0.1:1", "tok", 9, 500, "reg://x", 15000, std::nullopt};
  s.metadata = {{"drovar.worker_id", "w0"}, {"drovar.job_id", "j"}};
  return s;
}

TEST(RunSpec, FullSpecRoundTripsInOrder) {
  RunSpec s = full_spec();
  OrderedJson j = s.to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "run_id", "lease_epoch", "task_id",
                                            "parent_run_id", "agent", "invocation", "input",
                                            "runtime", "capabilities", "supervisor", "metadata"}));
  EXPECT_EQ(to_compact(j["runtime"]),
            R"({"timeout_ms":1000,"termination_grace_ms":5,"max_output_bytes":7,)"
            R"("resource_limits":{"memory_bytes":1,"processes":2,"cpu_time_ms":3,"open_files":4,)"
            R"("file_size_bytes":5},"policy_mode":"enforce"})");
  EXPECT_EQ(to_compact(j["capabilities"]["network"]),
            R"({"mode":"policy","default_action":"allow",)"
            R"("allow":[{"host":"a.example","ports":[80,443],"transports":["http","https"],)"
            R"("allow_private_ips":true}],)"
            R"("deny":[{"host":"b.example","ports":[65535],"transports":["tcp_tunnel"],)"
            R"("allow_private_ips":false}],)"
            R"("limits":[{"host":"a.example","port":443,"bytes_per_second":100},)"
            R"({"bytes_per_second":5}]})");
  EXPECT_EQ(to_compact(j["supervisor"]),
            R"({"endpoint":"tcp://127.0.0.1:1","token":"tok","controller_epoch":9,)"
            R"("connect_timeout_ms":500,"attempt_registry_uri":"reg://x","attempt_ttl_ms":15000})");
  EXPECT_EQ(to_compact(j["agent"]), R"({"name":"drovar","version":"1.2","adapter":"py"})");
  EXPECT_EQ(RunSpec::from_json(j), s);
  // Through text as well, where every number parses unsigned.
  EXPECT_EQ(RunSpec::from_json(parse_ordered_json(to_pretty(j))), s);
}

// The input is spliced in as text, yet the file must read as if the whole
// RunSpec had been laid out at once: fields in order, input in its place.
TEST(RunSpec, TextWithSplicedInputReadsAsTheWholeSpecPrettyPrinted) {
  const char* inputs[] = {
      R"({"id":"t","op":"execute","args":{},"meta":{}})",
      R"({"id":"t","op":"execute","args":{"a":[1,[],{},[2,{"b":null}]],"s":"x,y:{z}[w]"},"meta":{"k":true}})",
      R"({"id":"q\"uote\\","args":{"\u00e9\\\"":"line\nnext","n":-1.5e-7}})",
      R"("just a string")",
      R"([])",
      R"(42)",
  };
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    for (RunSpec spec : {RunSpec(), full_spec()}) {
      spec.input = parse_ordered_json(input);
      std::string expected = to_pretty(spec.to_json());
      EXPECT_EQ(run_spec_text(spec, to_compact(spec.input)), expected);
      // Whatever the RunSpec held as input does not count; the text does.
      OrderedJson given = spec.input;
      spec.input = OrderedJson::object();
      EXPECT_EQ(run_spec_text(spec, to_compact(given)), expected);
    }
  }
  // Whitespace outside strings in the given text is laid out anew.
  RunSpec spec;
  spec.input = parse_ordered_json(R"({"a":[1,2],"b":{}})");
  EXPECT_EQ(run_spec_text(spec, " {\n \"a\" : [ 1 ,2 ],\t\"b\": { } } "),
            to_pretty(spec.to_json()));
}

TEST(RunSpec, NetworkModesWriteOnlyTheirOwnKeys) {
  struct Case {
    NetworkCapability::Mode mode;
    const char* json;
  };
  const Case cases[] = {
      {NetworkCapability::Mode::kAmbient, R"({"mode":"ambient"})"},
      {NetworkCapability::Mode::kDeny, R"({"mode":"deny"})"},
      {NetworkCapability::Mode::kAllowList,
       R"({"mode":"allow_list","hosts":["h"],"rules":[{"host":"r","ports":[],"transports":[],)"
       R"("allow_private_ips":false}]})"},
      {NetworkCapability::Mode::kPolicy,
       R"({"mode":"policy","default_action":"deny","allow":[],"deny":[],"limits":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    RunSpec s;
    s.capabilities.network.mode = c.mode;
    if (c.mode == NetworkCapability::Mode::kAllowList) {
      s.capabilities.network.hosts = {"h"};
      s.capabilities.network.rules = {{"r", {}, {}, false}};
    }
    EXPECT_EQ(to_compact(s.to_json()["capabilities"]["network"]), c.json);
    EXPECT_EQ(RunSpec::from_json(s.to_json()).capabilities.network, s.capabilities.network);
  }
}

TEST(RunSpec, ReadingFillsDefaultsAndIgnoresUnknownKeys) {
  RunSpec s = RunSpec::from_json(parse_ordered_json(
      R"({"run_id":"r","agent":{"name":"a"},"invocation":{"process":{"program":"p"}},"extra":1})"));
  RunSpec expected;
  expected.run_id = "r";
  expected.agent.name = "a";
  expected.invocation.program = "p";
  EXPECT_EQ(s, expected);
}

TEST(RunSpec, ReadingErrorsNameTheField) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"([])", "a RunSpec must be a JSON object, got array"},
      {R"({"agent":{"name":"a"},"invocation":{"process":{"program":"p"}}})",
       "missing field `run_id`"},
      {R"({"run_id":"r","invocation":{"process":{"program":"p"}}})", "missing field `agent`"},
      {R"({"run_id":1,"agent":{"name":"a"},"invocation":{"process":{"program":"p"}}})",
       "invalid type for `run_id`: expected a string"},
      {R"({"run_id":"r","lease_epoch":-1,"agent":{"name":"a"},"invocation":{"process":{"program":"p"}}})",
       "invalid type for `lease_epoch`: expected an unsigned integer"},
      {R"({"run_id":"r","agent":{},"invocation":{"process":{"program":"p"}}})",
       "`agent`: missing field `name`"},
      {R"({"run_id":"r","agent":{"name":"a"},"invocation":{"shell":{}}})",
       "`invocation`: unknown variant `shell` for `invocation`"},
      {R"({"run_id":"r","agent":{"name":"a"},"invocation":{"process":{}}})",
       "`invocation`: `process`: missing field `program`"},
      {R"({"run_id":"r","agent":{"name":"a"},"invocation":{"process":{"program":"p","stdout":"pipe"}}})",
       "`invocation`: `process`: unknown variant `pipe` for `stdout`"},
      {R"({"run_id":"r","agent":{"name":"a"},"invocation":{"process":{"program":"p","env":{"A":1}}}})",
       "`invocation`: `process`: invalid type for `env`: expected a map of strings"},
      {R"({"run_id":"r","agent":{"name":"a"},"invocation":{"process":{"program":"p"}},)"
       R"("runtime":{"policy_mode":"strict"}})",
       "`runtime`: unknown variant `strict` for `policy_mode`"},
      {R"({"run_id":"r","agent":{"name":"a"},"invocation":{"process":{"program":"p"}},)"
       R"("capabilities":{"network":{"mode":"open"}}})",
       "`capabilities`: `network`: unknown variant `open` for `mode`"},
      {R"({"run_id":"r","agent":{"name":"a"},"invocation":{"process":{"program":"p"}},)"
       R"("capabilities":{"network":{}}})",
       "`capabilities`: `network`: missing field `mode`"},
      {R"({"run_id":"r","agent":{"name":"a"},"invocation":{"process":{"program":"p"}},)"
       R"("capabilities":{"network":{"mode":"allow_list","rules":[{"host":"h","ports":[65536]}]}}})",
       "`capabilities`: `network`: `rules`[0]: invalid type for `ports`: expected an unsigned "
       "integer up to 65535"},
      {R"({"run_id":"r","agent":{"name":"a"},"invocation":{"process":{"program":"p"}},)"
       R"("capabilities":{"filesystem":[{"path":"/a","access":"write"}]}})",
       "`capabilities`: `filesystem`[0]: unknown variant `write` for `access`"},
      {R"({"run_id":"r","agent":{"name":"a"},"invocation":{"process":{"program":"p"}},)"
       R"("supervisor":{"endpoint":"e","token":"t","controller_epoch":1,"connect_timeout_ms":5}})",
       "`supervisor`: missing field `attempt_ttl_ms`"},
      {R"({"run_id":"r","agent":{"name":"a"},"invocation":{"process":{"program":"p"}},"metadata":[]})",
       "invalid type for `metadata`: expected a map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(error_of(c.json), c.error);
  }
}

TEST(RunSpec, BandwidthLimitAndBootstrapHelpers) {
  NetworkBandwidthLimit l{std::nullopt, 8080, 33};
  EXPECT_EQ(to_compact(to_json(l)), R"({"port":8080,"bytes_per_second":33})");
  EXPECT_EQ(bandwidth_limit_from_json(to_json(l)), l);
  EXPECT_THROW(bandwidth_limit_from_json(parse_ordered_json(R"({"host":"h"})")), Error);

  SupervisorBootstrap b{"tcp://127.0.0.1:9", "t", 1, 500, std::nullopt, 15000, std::nullopt};
  EXPECT_EQ(to_compact(to_json(b)),
            R"({"endpoint":"tcp://127.0.0.1:9","token":"t","controller_epoch":1,)"
            R"("connect_timeout_ms":500,"attempt_ttl_ms":15000})");
  EXPECT_EQ(supervisor_bootstrap_from_json(to_json(b)), b);

  b.attempt_registry_uri = "tcp://127.0.0.1:7";
  b.attempt_registry_token = "secret";
  EXPECT_EQ(to_compact(to_json(b)),
            R"({"endpoint":"tcp://127.0.0.1:9","token":"t","controller_epoch":1,)"
            R"("connect_timeout_ms":500,"attempt_registry_uri":"tcp://127.0.0.1:7",)"
            R"("attempt_ttl_ms":15000,"attempt_registry_token":"secret"})");
  EXPECT_EQ(supervisor_bootstrap_from_json(to_json(b)), b);
}

}  // namespace
}  // namespace drovar
