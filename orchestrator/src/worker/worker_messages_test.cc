#include "worker/worker_messages.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"

namespace drovar {
namespace {

using namespace std::string_literals;

// The bytes each variant packs to, written out by hand.
const std::string kExecuteBytes =
    "\x00\x00\x00\x00"s                  // index 0
    "\x07\x00\x00\x00\x00\x00\x00\x00"s  // task length 7
    "{\"a\":1}"s
    "\x03\x01\x00\x00\x00\x00\x00\x00"s;  // lease epoch 259
const std::string kShutdownBytes = "\x01\x00\x00\x00"s;
const std::string kResultBytes =
    "\x00\x00\x00\x00"s
    "\x02\x00\x00\x00\x00\x00\x00\x00"s
    "\xc3\xa9"s  // "é"
    "\x00"s;      // no cost
const std::string kResultWithCostBytes =
    "\x00\x00\x00\x00"s
    "\x00\x00\x00\x00\x00\x00\x00\x00"s
    "\x01"s                              // a cost follows
    "\x40\x42\x0f\x00\x00\x00\x00\x00"s  // 1,000,000 CPU microseconds
    "\x00\x00\x00\x10\x00\x00\x00\x00"s;  // 256 MiB peak
const std::string kByeBytes = "\x01\x00\x00\x00"s;

TEST(WorkerMessages, PackToTheDocumentedBytes) {
  EXPECT_EQ(pack(WorkerCommand{ExecuteCommand{"{\"a\":1}", 259}}), kExecuteBytes);
  EXPECT_EQ(pack(WorkerCommand{ShutdownCommand{}}), kShutdownBytes);
  EXPECT_EQ(pack(WorkerReply{ResultReply{"é", std::nullopt}}), kResultBytes);
  EXPECT_EQ(pack(WorkerReply{ResultReply{"", TaskCost{1'000'000, 256ull << 20}}}),
            kResultWithCostBytes);
  EXPECT_EQ(pack(WorkerReply{ByeReply{}}), kByeBytes);
}

TEST(WorkerMessages, RoundTrip) {
  const WorkerCommand commands[] = {
      ExecuteCommand{"{\"a\":1}", 259},
      ExecuteCommand{"", 0},
      ExecuteCommand{"nul\0inside"s, UINT64_MAX},
      ShutdownCommand{},
  };
  for (const WorkerCommand& c : commands) EXPECT_EQ(unpack_worker_command(pack(c)), c);
  const WorkerReply replies[] = {ResultReply{"é", std::nullopt}, ResultReply{"", std::nullopt},
                                 ResultReply{"{}", TaskCost{UINT64_MAX, 0}}, ByeReply{}};
  for (const WorkerReply& r : replies) EXPECT_EQ(unpack_worker_reply(pack(r)), r);
}

std::vector<std::string> malformed_variants_of(const std::string& valid) {
  std::vector<std::string> bad;
  for (std::size_t n = 0; n < valid.size(); ++n) bad.push_back(valid.substr(0, n));
  bad.push_back(valid + "\x00"s);
  return bad;
}

// Every proper prefix of a valid record, the record with a byte appended, and
// an unknown index are refused, naming the type being decoded.
TEST(WorkerMessages, MalformedRecordsAreRefused) {
  std::vector<std::string> bad_commands = malformed_variants_of(kExecuteBytes);
  for (auto& b : malformed_variants_of(kShutdownBytes)) bad_commands.push_back(b);
  bad_commands.push_back("\x02\x00\x00\x00"s);
  for (const std::string& bytes : bad_commands) {
    SCOPED_TRACE(bytes.size());
    try {
      unpack_worker_command(bytes);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "decode WorkerCommand");
    }
  }
  std::vector<std::string> bad_replies = malformed_variants_of(kResultBytes);
  for (auto& b : malformed_variants_of(kResultWithCostBytes)) bad_replies.push_back(b);
  bad_replies.push_back(kResultBytes.substr(0, kResultBytes.size() - 1) + "\x02"s);
  for (auto& b : malformed_variants_of(kByeBytes)) bad_replies.push_back(b);
  bad_replies.push_back("\xff\xff\xff\xff"s);
  for (const std::string& bytes : bad_replies) {
    SCOPED_TRACE(bytes.size());
    try {
      unpack_worker_reply(bytes);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "decode WorkerReply");
    }
  }
}

TEST(WorkerMessages, UnknownIndexIsNamed) {
  try {
    unpack_worker_reply("\x02\x00\x00\x00"s);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "decode WorkerReply: unknown variant index 2");
  }
}

}  // namespace
}  // namespace drovar
