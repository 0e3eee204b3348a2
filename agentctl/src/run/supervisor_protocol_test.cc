#include "run/supervisor_protocol.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace drovar {
namespace {

TEST(SupervisorProtocol, ClientMessagesEncodeAndDecode) {
  struct Case {
    SupervisorClientMessage message;
    const char* line;
  };
  const Case cases[] = {
      {SupervisorRegistration{1, "tok", "run", "att", 7},
       R"({"type":"register","protocol_version":1,"token":"tok","run_id":"run",)"
       R"("attempt_id":"att","lease_epoch":7})"},
      {SupervisorHeartbeat{3}, R"({"type":"heartbeat","last_applied_directive_seq":3})"},
      {SupervisorDirectiveAck{2, true}, R"({"type":"ack","directive_seq":2,"applied":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(supervisor_line(c.message), c.line);
    EXPECT_EQ(parse_supervisor_client_line(c.line), c.message);
  }
}

TEST(SupervisorProtocol, ServerMessagesEncodeAndDecode) {
  SupervisorDirectiveEnvelope grant{
      17, 4, 1, SupervisorNetworkQuotaGrant{"17-1", 17, 18446744073709551615ull, {std::nullopt, std::nullopt, 33}}};
  SupervisorDirectiveEnvelope cancel{17, 4, 2, SupervisorCancel{}};
  struct Case {
    SupervisorServerMessage message;
    std::string line;
  };
  const Case cases[] = {
      {SupervisorRegistered{17, {}}, R"({"type":"registered","controller_epoch":17,"directives":[]})"},
      {SupervisorRegistered{17, {grant}},
       R"({"type":"registered","controller_epoch":17,"directives":[{"controller_epoch":17,)"
       R"("lease_epoch":4,"directive_seq":1,"directive":{"kind":"grant_network_quota",)"
       R"("grant_id":"17-1","quota_epoch":17,"valid_until_unix_ms":18446744073709551615,)"
       R"("limit":{"bytes_per_second":33}}}]})"},
      {cancel,
       R"({"type":"directive","controller_epoch":17,"lease_epoch":4,"directive_seq":2,)"
       R"("directive":{"kind":"cancel"}})"},
      {SupervisorErrorMessage{"Supervisor authentication failed"},
       R"({"type":"error","message":"Supervisor authentication failed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(supervisor_line(c.message), c.line);
    EXPECT_EQ(parse_supervisor_server_line(c.line), c.message);
  }
}

TEST(SupervisorProtocol, RegistrationProtocolVersionDefaultsToOne) {
  auto m = parse_supervisor_client_line(
      R"({"type":"register","token":"t","run_id":"r","attempt_id":"a","lease_epoch":0,"x":1})");
  EXPECT_EQ(std::get<SupervisorRegistration>(m).protocol_version, 1u);
  m = parse_supervisor_client_line(
      R"({"type":"register","protocol_version":2,"token":"t","run_id":"r","attempt_id":"a","lease_epoch":0})");
  EXPECT_EQ(std::get<SupervisorRegistration>(m).protocol_version, 2u);
}

TEST(SupervisorProtocol, DecodingErrorsNameTheField) {
  struct Case {
    bool client;
    const char* line;
    const char* error;
  };
  const Case cases[] = {
      {true, R"({"token":"t"})", "missing field `type`"},
      {true, R"({"type":"hello"})", "unknown variant `hello` for `type`"},
      {true, R"({"type":7})", "invalid type for `type`: expected a string"},
      {true, R"({"type":"register","run_id":"r","attempt_id":"a","lease_epoch":0})",
       "missing field `token`"},
      {true, R"({"type":"register","token":"t","attempt_id":"a","lease_epoch":0})",
       "missing field `run_id`"},
      {true, R"({"type":"register","token":"t","run_id":"r","attempt_id":"a"})",
       "missing field `lease_epoch`"},
      {true, R"({"type":"heartbeat"})", "missing field `last_applied_directive_seq`"},
      {true, R"({"type":"ack","directive_seq":1})", "missing field `applied`"},
      {true, R"({"type":"ack","directive_seq":1,"applied":"yes"})",
       "invalid type for `applied`: expected a boolean"},
      {true, R"("register")", "a Supervisor client message must be a JSON object, got string"},
      {false, R"({"type":"registered","controller_epoch":1})", "missing field `directives`"},
      {false, R"({"type":"directive","controller_epoch":1,"lease_epoch":0,"directive_seq":1,)"
              R"("directive":{"kind":"pause"}})",
       "`directive`: unknown variant `pause` for `kind`"},
      {false, R"({"type":"registered","controller_epoch":1,"directives":[{"controller_epoch":1,)"
              R"("lease_epoch":0,"directive_seq":1,"directive":{"kind":"grant_network_quota",)"
              R"("grant_id":"g","quota_epoch":1,"valid_until_unix_ms":1,"limit":{}}}]})",
       "`directives`[0]: `directive`: `limit`: missing field `bytes_per_second`"},
      {false, R"({"type":"error"})", "missing field `message`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    try {
      if (c.client) {
        parse_supervisor_client_line(c.line);
      } else {
        parse_supervisor_server_line(c.line);
      }
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.render(), c.error);
    }
  }
  EXPECT_THROW(parse_supervisor_client_line("{not json"), Error);
}

}  // namespace
}  // namespace drovar
