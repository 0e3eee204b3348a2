#include "control/control_protocol.h"

#include <gtest/gtest.h>

#include "base/error.h"

#include <string>
#include <vector>

namespace drovar {
namespace {

RunLeaseRecord sample_lease() {
  return {"drovar-job-t1", "t1", 3, "drovar:1:2:0", 1000, 31000, std::nullopt};
}

CommittedRun sample_commit() {
  return {RunCommit{"drovar-job-t1", "t1", "attempt-1", 3, RunState::kFailed, std::nullopt,
                    "sha256:ab"},
          5000};
}

TEST(ControlRecords, KeysComeInTheDocumentedOrder) {
  EXPECT_EQ(to_compact(to_json(sample_lease())),
            R"({"run_id":"drovar-job-t1","task_id":"t1","epoch":3,"owner":"drovar:1:2:0",)"
            R"("issued_at_unix_ms":1000,"expires_at_unix_ms":31000,"attempt_id":null})");
  EXPECT_EQ(to_compact(to_json(sample_commit())),
            R"({"run_id":"drovar-job-t1","task_id":"t1","attempt_id":"attempt-1",)"
            R"("lease_epoch":3,"state":"failed","event_high_watermark":null,)"
            R"("result_digest":"sha256:ab","committed_at_unix_ms":5000})");
  EXPECT_EQ(to_compact(to_json(CommitRunOutcome{CommitStaleLease{2, 4}})),
            R"({"StaleLease":{"supplied_epoch":2,"current_epoch":4}})");
}

TEST(ControlRecords, RoundTripEveryRecordAndOutcome) {
  RunControlRecord run{7, "drovar-job-t1", sample_lease(), sample_commit()};
  EXPECT_EQ(run_control_from_json(to_json(run)), run);
  RunControlRecord bare{1, "r", std::nullopt, std::nullopt};
  EXPECT_EQ(run_control_from_json(to_json(bare)), bare);
  AttemptRecord attempt{2, "r", "a", 3, AttemptState::kTerminal, 10, 20,
                        OrderedJson::parse(R"({"result":{"state":"completed"}})")};
  EXPECT_EQ(attempt_from_json(to_json(attempt)), attempt);
  for (const LeaseAcquireOutcome& o :
       {LeaseAcquireOutcome{LeaseAcquired{sample_lease()}},
        LeaseAcquireOutcome{LeaseHeld{sample_lease()}},
        LeaseAcquireOutcome{LeaseAlreadyCommitted{sample_commit()}}}) {
    EXPECT_EQ(lease_outcome_from_json(to_json(o)), o);
  }
  for (const CommitRunOutcome& o :
       {CommitRunOutcome{CommitCommitted{sample_commit()}},
        CommitRunOutcome{CommitAlreadyCommitted{sample_commit()}},
        CommitRunOutcome{CommitStaleLease{1, 2}}, CommitRunOutcome{CommitConflict{sample_commit()}}}) {
    EXPECT_EQ(commit_outcome_from_json(to_json(o)), o);
  }
}

TEST(ControlRecords, OptionalValuesMayBeMissingOrNull) {
  auto lease = run_lease_from_json(OrderedJson::parse(
      R"({"run_id":"r","epoch":1,"owner":"o","issued_at_unix_ms":1,"expires_at_unix_ms":2})"));
  EXPECT_FALSE(lease.task_id);
  EXPECT_FALSE(lease.attempt_id);
}

TEST(ControlRecords, BadFieldsAreNamed) {
  struct Case {
    const char* json;
    const char* message;
  };
  const std::vector<Case> cases = {
      {R"({"run_id":"r","epoch":-1,"owner":"o","issued_at_unix_ms":1,"expires_at_unix_ms":2})",
       "invalid type for `epoch`: expected an unsigned integer"},
      {R"({"run_id":"r","epoch":1,"issued_at_unix_ms":1,"expires_at_unix_ms":2})",
       "missing field `owner`"},
      {R"({"run_id":5,"epoch":1,"owner":"o","issued_at_unix_ms":1,"expires_at_unix_ms":2})",
       "invalid type for `run_id`: expected a string"},
  };
  for (const auto& c : cases) {
    try {
      run_lease_from_json(OrderedJson::parse(c.json));
      ADD_FAILURE() << c.json;
    } catch (const Error& e) {
      EXPECT_EQ(e.render(), c.message);
    }
  }
}

TEST(ControlRequests, EveryRequestRoundTripsUnderItsWireName) {
  RunCommit commit{"r", "t", "a", 2, RunState::kCompleted, 9, "sha256:00"};
  TrajectoryAppendRequest append{"file:///x", "agent", "s1", std::nullopt,
                                 OrderedJson::parse(R"([{"k":1}])"), "lance"};
  struct Case {
    ControlRequest request;
    const char* type;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {PingRequest{}, "ping", "pong"},
      {AcquireLeaseRequest{"r", "t", "o", 30000}, "acquire_lease", "lease_acquire"},
      {TakeoverLeaseRequest{"r", std::nullopt, "o", 30000}, "takeover_lease", "lease_acquire"},
      {BindAttemptRequest{"r", 2, "a"}, "bind_attempt", "boolean"},
      {RenewLeaseRequest{"r", 2, "o", 1000}, "renew_lease", "boolean"},
      {CommitRunRequest{commit}, "commit_run", "commit_run"},
      {GetRunRequest{"r"}, "get_run", "run"},
      {ListRunsRequest{}, "list_runs", "runs"},
      {GetAttemptRequest{"r"}, "get_attempt", "attempt"},
      {PublishAttemptActiveRequest{"r", "a", 2, 1000}, "publish_attempt_active", "boolean"},
      {HeartbeatAttemptRequest{"r", "a", 2, 1000}, "heartbeat_attempt", "boolean"},
      {PublishAttemptTerminalRequest{"r", "a", 2, OrderedJson::parse(R"({"x":[1]})")},
       "publish_attempt_terminal", "boolean"},
      {AppendTrajectoryRequest{append}, "append_trajectory", "trajectory_append"},
  };
  ASSERT_EQ(cases.size(), std::variant_size_v<ControlRequest>);
  for (const auto& c : cases) {
    OrderedJson j = to_json(c.request);
    EXPECT_EQ(j["type"], c.type);
    EXPECT_EQ(request_type_name(c.request), std::string(c.type));
    EXPECT_EQ(expected_response_type(c.request), std::string(c.expected));
    EXPECT_EQ(control_request_from_json(j), c.request) << c.type;
  }
}

TEST(ControlRequests, OperationsWithoutContentHaveNoPayloadKey) {
  EXPECT_EQ(encode_request_envelope(1, "tok", PingRequest{}),
            R"({"version":2,"request_id":1,"auth_token":"tok","request":{"type":"ping"}})");
  EXPECT_EQ(to_compact(to_json(ControlRequest{ListRunsRequest{}})), R"({"type":"list_runs"})");
}

TEST(ControlRequests, APagedRunListingCarriesItsBounds) {
  ControlRequest paged = ListRunsRequest{"drovar-job-", 1000};
  EXPECT_EQ(to_compact(to_json(paged)),
            R"({"type":"list_runs","payload":{"after":"drovar-job-","limit":1000}})");
  EXPECT_EQ(control_request_from_json(to_json(paged)), paged);
}

TEST(ControlResponses, EveryResponseRoundTrips) {
  const std::vector<ControlResponse> cases = {
      PongResponse{},
      LeaseAcquireResponse{LeaseAcquired{sample_lease()}},
      CommitRunResponse{CommitConflict{sample_commit()}},
      BooleanResponse{true},
      RunResponse{},
      RunResponse{RunControlRecord{1, "r", sample_lease(), std::nullopt}},
      RunsResponse{{RunControlRecord{1, "r", std::nullopt, sample_commit()}}},
      AttemptResponse{},
      TrajectoryAppendedResponse{TrajectoryAppendResponse{"s", "a", "x", 3, "d", "ok", ""}},
      ErrorResponse{"no"},
  };
  for (const auto& r : cases) {
    auto envelope = decode_response_envelope(encode_response_envelope(9, r));
    EXPECT_EQ(envelope.version, 2u);
    EXPECT_EQ(envelope.request_id, 9u);
    EXPECT_EQ(envelope.response, r) << response_type_name(r);
  }
}

TEST(RequestEnvelopes, DecodingKeepsTheIdOfABadRequest) {
  struct Case {
    std::string line;
    std::optional<std::uint64_t> id;
    bool has_request;
    std::string problem_part;
  };
  const std::vector<Case> cases = {
      {"garbage", std::nullopt, false, "parse error"},
      {R"({"version":2,"request_id":4,"auth_token":"t","request":{"type":"fly"}})", 4, false,
       "unknown request type `fly`"},
      {R"({"version":2,"request_id":5,"auth_token":"t","request":{"type":"get_run","payload":{"run_id":1}}})",
       5, false, "invalid type for `run_id`"},
      {R"({"version":1,"request_id":6,"auth_token":"t","request":{"type":"ping"}})", 6, false, ""},
      {R"({"version":2,"request_id":7,"auth_token":"t","request":{"type":"ping"}})", 7, true, ""},
      {"{\"version\":2,\"request_id\":8,\"auth_token\":\"\xff\"}", std::nullopt, false,
       "ill-formed UTF-8"},
      {std::string(10000, '[') + std::string(10000, ']'), std::nullopt, false,
       "nesting exceeds 128"},
  };
  for (const auto& c : cases) {
    RequestEnvelope e = decode_request_envelope(c.line);
    EXPECT_EQ(e.request_id, c.id) << c.line.substr(0, 80);
    EXPECT_EQ(e.request.has_value(), c.has_request) << c.line.substr(0, 80);
    if (!c.problem_part.empty()) {
      ASSERT_TRUE(e.problem) << c.line.substr(0, 80);
      EXPECT_NE(e.problem->find(c.problem_part), std::string::npos) << *e.problem;
    }
  }
}

TEST(JsonDepth, BracketsInsideStringsDoNotCount) {
  std::string deep_string = R"({"a":")" + std::string(1000, '[') + R"("})";
  EXPECT_NO_THROW(parse_control_frame(deep_string));
  std::string escaped = R"({"a":"\"[[[["})";
  EXPECT_NO_THROW(parse_control_frame(escaped, 2));
  EXPECT_THROW(parse_control_frame("[[[1]]]", 2), Error);
  EXPECT_NO_THROW(parse_control_frame("[[1]]", 2));
}

TEST(Readiness, LoopbackEndpointsOnly) {
  auto line = [](const std::string& endpoint) {
    return encode_serve_ready({2, ServeReadyControl{endpoint, "tok"}});
  };
  for (const char* ok : {"127.0.0.1:7000", "127.0.0.2:7000", "[::1]:7000", "::1:7000"}) {
    ControlEndpoint c = control_endpoint_from_readiness(line(ok));
    EXPECT_EQ(c.endpoint.port(), 7000) << ok;
    EXPECT_EQ(c.auth_token, "tok");
  }
  struct Case {
    std::string line;
    std::string message;
  };
  const std::vector<Case> refused = {
      {line("10.0.0.5:7000"), "Annalet returned a non-loopback endpoint"},
      {line("[::2]:7000"), "Annalet returned a non-loopback endpoint"},
      {line("localhost:7000"),
       "parse Annalet control endpoint: invalid socket address \"localhost:7000\""},
      {line("127.0.0.1:70000"),
       "parse Annalet control endpoint: invalid socket address \"127.0.0.1:70000\""},
      {R"({"version":3,"control":{"endpoint":"127.0.0.1:1","auth_token":"t"}})",
       "unsupported Annalet serve readiness version 3"},
      {R"({"version":2})", "Annalet serve readiness omitted Control"},
      {R"({"version":2,"control":null})", "Annalet serve readiness omitted Control"},
      {R"({"control":{}})", "decode Annalet readiness: missing field `version`"},
  };
  for (const auto& c : refused) {
    try {
      control_endpoint_from_readiness(c.line);
      ADD_FAILURE() << c.line;
    } catch (const Error& e) {
      EXPECT_EQ(e.render(), c.message) << c.line;
    }
  }
}

}  // namespace
}  // namespace drovar
