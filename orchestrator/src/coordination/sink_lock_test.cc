#include "coordination/sink_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/error.h"
#include "base/fs.h"

namespace drovar {
namespace {

TEST(SinkHolderText, RoundTripsAndRefusesWhatIsNotAHolder) {
  SinkHolder holder{42, "node-1", "2026-12-13T18:50:00Z", "boot", ProcessStamp{43, "9001"}};
  std::string line = encode_holder(holder);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(decode_holder(line), holder);
  // Only the first line counts: a longer earlier record cut after a new one.
  EXPECT_EQ(decode_holder(line + "\"tail of an older, longer line\"}\n"), holder);
  holder.store.reset();
  EXPECT_EQ(decode_holder(encode_holder(holder)), holder);
  for (const char* bad : {"", "\n", "{", "{}", "[1]", "{\"pid\":\"x\"}"}) {
    EXPECT_EQ(decode_holder(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(describe_holder(holder), "pid 42 on host node-1, started 2026-12-13T18:50:00Z");
  EXPECT_EQ(describe_holder(std::nullopt), "holder unknown");
}

TEST(SinkHolderText, EarlierStoreMayRunOnlyWhileItsProcessLives) {
  SinkHolder base{1, "here", "t", "boot", ProcessStamp{7, "100"}};
  auto alive_as = [](std::optional<std::string> ticks) {
    return [ticks](std::int64_t pid) { return pid == 7 ? ticks : std::nullopt; };
  };
  SinkHolder no_store = base;
  no_store.store.reset();
  SinkHolder elsewhere = base;
  elsewhere.host = "there";
  SinkHolder rebooted = base;
  rebooted.boot_id = "older boot";
  struct Case {
    const char* what;
    std::optional<SinkHolder> earlier;
    std::optional<std::string> live_ticks;  // of pid 7
    bool expected;
  };
  const std::vector<Case> cases = {
      {"store still running", base, "100", true},
      {"store gone", base, std::nullopt, false},
      {"its pid now another process", base, "555", false},
      {"died before its store started", no_store, "100", false},
      {"the machine restarted", rebooted, "100", false},
      {"held from another machine", elsewhere, std::nullopt, true},
      {"no readable record", std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store_may_run(c.earlier, "here", "boot", alive_as(c.live_ticks)), c.expected)
        << c.what;
  }
}

TEST(SinkHolderText, StartTicksOfThisProcessAndOfNoProcess) {
  auto mine = process_start_ticks(::getpid());
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(process_start_ticks(::getpid()), mine);
  EXPECT_EQ(process_start_ticks(0x7ffffff0), std::nullopt);
}

TEST(SinkLockTest, ASecondHolderIsRefusedNamingTheFirstUntilItLetsGo) {
  TempDir dir = TempDir::create("sink-lock-");
  auto sink = dir.path() / "nested" / "sink";
  std::optional<SinkLock> first = SinkLock::acquire(sink);
  EXPECT_EQ(first->earlier(), std::nullopt);
  first->record_store(::getpid());

  std::string refused;
  try {
    SinkLock::acquire(sink);
  } catch (const Error& e) {
    refused = e.render();
  }
  std::string expected_start = "sink " + sink.string() + " is in use by another drovar (pid " +
                               std::to_string(::getpid()) + " on host ";
  EXPECT_TRUE(refused.starts_with(expected_start)) << refused;
  EXPECT_NE(refused.find("); only one drovar may use a sink at a time (lock " +
                         SinkLock::path_for(sink).string() + ")"),
            std::string::npos)
      << refused;

  first.reset();  // as the kernel does for a holder that dies
  SinkLock second = SinkLock::acquire(sink);
  ASSERT_TRUE(second.earlier().has_value());
  EXPECT_EQ(second.earlier()->pid, ::getpid());
  // The store it named is this very process, which still runs.
  EXPECT_TRUE(second.earlier_store_may_run());
}

TEST(SinkLockTest, AGarbledLockFileNamesNoHolderAndIsTakenOver) {
  TempDir dir = TempDir::create("sink-lock-");
  auto path = SinkLock::path_for(dir.path());
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << std::string(10000, 'x');
  SinkLock lock = SinkLock::acquire(dir.path());
  EXPECT_EQ(lock.earlier(), std::nullopt);
  EXPECT_TRUE(lock.earlier_store_may_run());  // unknown: it cannot be ruled out
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(decode_holder(line)->pid, ::getpid());
}

}  // namespace
}  // namespace drovar
