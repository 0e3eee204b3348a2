#include "job_control/job_control_messages.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"

namespace drovar {
namespace {

using namespace std::string_literals;

// The bytes each variant packs to, written out by hand.
const std::string kCancelBytes = "\x00\x00\x00\x00"s;
const std::string kWatchSlotBytes =
    "\x01\x00\x00\x00"s                  // index 1
    "\x05\x00\x00\x00\x00\x00\x00\x00"s  // slot 5
    "\x08\x07\x06\x05\x04\x03\x02\x01"s  // actor id, low 64 bits first
    "\x10\x0f\x0e\x0d\x0c\x0b\x0a\x09"s;
const std::string kAckTrueBytes = "\x00\x00\x00\x00\x01"s;
const std::string kAckFalseBytes = "\x00\x00\x00\x00\x00"s;
const std::string kWatchedBytes = "\x01\x00\x00\x00"s;

const WatchSlotCommand kWatchSlot{
    .slot = 5, .actor_hi = 0x090a0b0c0d0e0f10, .actor_lo = 0x0102030405060708};

TEST(JobControlMessages, PackToTheDocumentedBytes) {
  EXPECT_EQ(pack(JobControlCommand{CancelCommand{}}), kCancelBytes);
  EXPECT_EQ(pack(JobControlCommand{kWatchSlot}), kWatchSlotBytes);
  EXPECT_EQ(pack(JobControlReply{AckReply{true}}), kAckTrueBytes);
  EXPECT_EQ(pack(JobControlReply{AckReply{false}}), kAckFalseBytes);
  EXPECT_EQ(pack(JobControlReply{WatchedReply{}}), kWatchedBytes);
}

TEST(JobControlMessages, RoundTrip) {
  const JobControlCommand commands[] = {
      CancelCommand{},
      kWatchSlot,
      WatchSlotCommand{.slot = UINT64_MAX, .actor_hi = UINT64_MAX, .actor_lo = 0},
  };
  for (const auto& c : commands) EXPECT_EQ(unpack_job_control_command(pack(c)), c);
  const JobControlReply replies[] = {AckReply{true}, AckReply{false}, WatchedReply{}};
  for (const auto& r : replies) EXPECT_EQ(unpack_job_control_reply(pack(r)), r);
}

std::vector<std::string> malformed_variants_of(const std::string& valid) {
  std::vector<std::string> bad;
  for (std::size_t n = 0; n < valid.size(); ++n) bad.push_back(valid.substr(0, n));
  bad.push_back(valid + "\x00"s);
  return bad;
}

// Every proper prefix of a valid record, the record with a byte appended, an
// unknown index and a boolean byte other than 0 or 1 are refused.
TEST(JobControlMessages, MalformedRecordsAreRefused) {
  std::vector<std::string> bad_commands = malformed_variants_of(kWatchSlotBytes);
  for (auto& b : malformed_variants_of(kCancelBytes)) bad_commands.push_back(b);
  bad_commands.push_back("\x02\x00\x00\x00"s);
  for (const std::string& bytes : bad_commands) {
    SCOPED_TRACE(bytes.size());
    try {
      unpack_job_control_command(bytes);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "decode JobControlCommand");
    }
  }
  std::vector<std::string> bad_replies = malformed_variants_of(kAckTrueBytes);
  for (auto& b : malformed_variants_of(kWatchedBytes)) bad_replies.push_back(b);
  bad_replies.push_back("\x00\x00\x00\x00\x02"s);
  bad_replies.push_back("\x00\x00\x00\x01"s);
  for (const std::string& bytes : bad_replies) {
    SCOPED_TRACE(bytes.size());
    try {
      unpack_job_control_reply(bytes);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "decode JobControlReply");
    }
  }
}

}  // namespace
}  // namespace drovar
