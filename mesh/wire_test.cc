// Frames, addresses and the membership table: the parts of the cluster that
// need no sockets.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "mesh/address.h"
#include "mesh/membership.h"
#include "mesh/wire.h"

namespace drovar::mesh {
namespace {

constexpr NodeId kNodeA{0, 1};
constexpr NodeId kNodeB{0, 2};
constexpr NodeId kNodeC{7, 0};

std::string body_of(const Frame& frame) { return encode_frame(frame).substr(kFrameHeaderBytes); }

TEST(WireTest, EveryKindSurvivesTheRoundTrip) {
  std::vector<MemberEntry> members = {{kNodeA, "10.0.0.1:29517"}, {kNodeB, "[::1]:4"}};
  std::vector<NameEntry> names = {{"drovar/worker/1", {5, 6}, kNodeB}, {"", {}, kNodeA}};
  std::string binary("\0\x01\xff tag", 7);
  std::vector<Frame> frames = {
      {.kind = FrameKind::kJoin, .version = 9, .sender = kNodeA, .address = "1.2.3.4:5"},
      {.kind = FrameKind::kHello, .sender = kNodeC, .address = "[::1]:80"},
      {.kind = FrameKind::kWelcome, .sender = kNodeB, .members = members, .names = names},
      {.kind = FrameKind::kState, .members = members, .names = names},
      {.kind = FrameKind::kState},
      {.kind = FrameKind::kLeave},
      {.kind = FrameKind::kAsk,
       .request_id = ~0ull,
       .actor = {1, 2},
       .actor_name = "drovar/job_control/0",
       .message = {"tressel_drovar::worker::WorkerCommand", binary}},
      {.kind = FrameKind::kReply, .request_id = 3, .ok = true, .message = {"t", binary}},
      {.kind = FrameKind::kReply, .request_id = 4, .error = "actor x is not running"},
  };
  for (const Frame& frame : frames) {
    std::string wire = encode_frame(frame);
    ASSERT_EQ(decode_frame_length(reinterpret_cast<const unsigned char*>(wire.data())),
              wire.size() - kFrameHeaderBytes);
    Frame back = decode_frame_body(wire.substr(kFrameHeaderBytes));
    // Re-encoding shows every field came back; spot checks show they mean the same.
    EXPECT_EQ(encode_frame(back), wire) << static_cast<int>(frame.kind);
    EXPECT_EQ(back.kind, frame.kind);
    EXPECT_EQ(back.message.bytes, frame.message.bytes);
    EXPECT_EQ(back.members, frame.members);
    EXPECT_EQ(back.names, frame.names);
    EXPECT_EQ(back.request_id, frame.request_id);
  }
}

TEST(WireTest, MalformedBodiesAreRefused) {
  std::string ask = body_of({.kind = FrameKind::kAsk, .actor_name = "n", .message = {"t", "b"}});
  std::string state = body_of({.kind = FrameKind::kState});
  std::string huge_list = state;
  huge_list[1] = '\x7f';  // member count 0x7f000000
  struct Case {
    const char* what;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"empty", ""},
           {"unknown kind", std::string(1, '\x63')},
           {"truncated", ask.substr(0, ask.size() - 1)},
           {"left over", ask + "x"},
           {"list count beyond the body", huge_list},
       }) {
    EXPECT_THROW(decode_frame_body(c.body), Error) << c.what;
  }
}

TEST(AddressTest, ParsesIpLiteralsOnly) {
  EXPECT_EQ(format_endpoint(parse_endpoint("127.0.0.1:29517")), "127.0.0.1:29517");
  EXPECT_EQ(format_endpoint(parse_endpoint("0.0.0.0:0")), "0.0.0.0:0");
  EXPECT_EQ(format_endpoint(parse_endpoint("[::]:0")), "[::]:0");
  EXPECT_EQ(format_endpoint(parse_endpoint("[fe80::1]:65535")), "[fe80::1]:65535");
  for (const char* bad : {"localhost:80", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536",
                          "127.0.0.1:-1", "::1:80", "1.2.3.4:80x"}) {
    EXPECT_THROW(parse_endpoint(bad), Error) << bad;
  }
}

TEST(MembershipTest, GoneMemberStaysGoneWithItsNames) {
  Membership m(kNodeA);
  EXPECT_FALSE(m.add(kNodeA, "self:1"));
  EXPECT_TRUE(m.add(kNodeB, "b:1"));
  EXPECT_FALSE(m.add(kNodeB, "b:2"));
  EXPECT_EQ(m.address_of(kNodeB), "b:1");
  m.set_names(kNodeB, {{"w", {1, 1}, kNodeB}});
  ASSERT_TRUE(m.resolve("w"));
  EXPECT_EQ(m.resolve("w")->node_address, "b:1");

  EXPECT_EQ(m.remove(kNodeB), "b:1");
  EXPECT_FALSE(m.resolve("w"));
  // A stale member list from a third node must not bring it back.
  EXPECT_FALSE(m.add(kNodeB, "b:1"));
  m.set_names(kNodeB, {{"w", {1, 1}, kNodeB}});
  EXPECT_FALSE(m.resolve("w"));
  EXPECT_EQ(m.remove(kNodeB), std::nullopt);
}

TEST(MembershipTest, EachMemberSpeaksOnlyForItsOwnNames) {
  Membership m(kNodeA);
  m.add(kNodeB, "b:1");
  m.add(kNodeC, "c:1");
  std::vector<NameEntry> registry = {{"b1", {2, 1}, kNodeB}, {"c1", {3, 1}, kNodeC}};
  m.set_names(kNodeB, registry);
  EXPECT_TRUE(m.resolve("b1"));
  EXPECT_FALSE(m.resolve("c1")) << "B may not announce C's names";

  // The same name claimed by two members resolves to the lower id everywhere.
  m.set_names(kNodeC, {{"dup", {3, 3}, kNodeC}});
  m.set_names(kNodeB, {{"dup", {2, 2}, kNodeB}});
  EXPECT_EQ(m.resolve("dup")->id, (ActorId{2, 2}));
  // A later announcement replaces the earlier one whole.
  m.set_names(kNodeB, {});
  EXPECT_EQ(m.resolve("dup")->id, (ActorId{3, 3}));
  EXPECT_FALSE(m.resolve("b1"));
}

}  // namespace
}  // namespace drovar::mesh
