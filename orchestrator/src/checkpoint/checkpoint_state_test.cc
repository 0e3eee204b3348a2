#include "checkpoint/checkpoint_state.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace drovar {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A monotonic clock the test moves by hand.
struct FakeClock {
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);
  CheckpointState::MonotonicClock fn() const {
    return
        [ms = ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(*ms)); };
  }
  void advance(std::int64_t by) { *ms += by; }
};

TEST(CheckpointState, CountsEachKindOfEventAndSaturates) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  auto dir = TempDir::create("drovar-test-");
  CheckpointState state(dir.path(), {}, [] { return 12.5; });
  struct Case {
    bool ok, cancelled;
  };
  // ok, fail, cancelled (ok but cancelled), cancelled (failed and cancelled), ok
  for (auto c : {Case{true, false}, Case{false, false}, Case{true, true}, Case{false, true},
                 Case{true, false}}) {
    state.record_result(c.ok, c.cancelled);
  }
  state.add_skipped(3);
  state.record_dispatched();
  auto p = state.snapshot();
  EXPECT_EQ((std::vector<std::uint64_t>{p.ok, p.fail, p.cancelled, p.skipped, p.dispatched}),
            (std::vector<std::uint64_t>{2, 1, 2, 3, 1}));
  EXPECT_EQ(p.updated_at, 12.5);
  EXPECT_EQ(checkpoint_line(p),
            "[ckpt] ok=2 fail=1 cancelled=2 skipped=3 dispatched=1 taken_over=0 waited_for=0 "
            "done_elsewhere=0");
  state.set_recovery(2, 3, 1);
  p = state.snapshot();
  EXPECT_TRUE(checkpoint_line(p).ends_with(" taken_over=2 waited_for=3 done_elsewhere=1"));

  state.seed_from_ledger(kMax, 7);
  state.record_result(true, false);
  state.add_skipped(kMax);
  p = state.snapshot();
  EXPECT_EQ(p.ok, kMax);
  EXPECT_EQ(p.fail, 7u);
  EXPECT_EQ(p.skipped, kMax);
}

TEST(CheckpointState, WritesAtMostOncePerIntervalAndAlwaysAtTheEnd) {
  auto dir = TempDir::create("drovar-test-");
  FakeClock clock;
  CheckpointState state(dir.path(), clock.fn(), [] { return 1.25; });
  EXPECT_FALSE(state.flush_if_due()) << "nothing changed yet";
  clock.advance(5000);
  EXPECT_FALSE(state.flush_if_due()) << "nothing changed yet";
  state.seed_from_ledger(4, 1);
  EXPECT_FALSE(state.is_due()) << "seeding is not a change";

  state.record_dispatched();
  EXPECT_TRUE(state.flush_if_due());
  ASSERT_TRUE(fs::exists(state.path()));
  EXPECT_EQ(read_file(state.path()),
            "{\n  \"ok\": 4,\n  \"fail\": 1,\n  \"cancelled\": 0,\n  \"skipped\": 0,\n"
            "  \"dispatched\": 1,\n  \"updated_at\": 1.25,\n  \"taken_over\": 0,\n"
            "  \"waited_for\": 0,\n  \"done_elsewhere\": 0\n}");

  state.add_skipped(1);
  clock.advance(999);
  EXPECT_FALSE(state.flush_if_due()) << "999 ms after the last write";
  clock.advance(1);
  EXPECT_TRUE(state.flush_if_due());
  EXPECT_FALSE(state.flush_if_due()) << "written and unchanged";

  fs::remove(state.path());
  state.write_now();  // the final write happens even without changes
  EXPECT_EQ(parse_json(read_file(state.path()))["skipped"], 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "a temporary file was left behind";
}

// The file is never read back, so whatever a crash or a person left in it is
// simply replaced; a write that fails leaves the state due for a retry.
TEST(CheckpointState, ReplacesDamagedFilesAndRetriesAFailedWrite) {
  auto dir = TempDir::create("drovar-test-");
  FakeClock clock;
  CheckpointState state(dir.path(), clock.fn());
  // A directory in the file's place, not empty, blocks every write.
  fs::create_directories(dir.path() / "checkpoint.json" / "in-the-way");
  state.record_result(true, false);
  clock.advance(1000);
  EXPECT_FALSE(state.flush_if_due());
  EXPECT_TRUE(state.is_due());
  try {
    state.write_now();
    FAIL() << "write succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain().front(), "write " + state.path().string());
  }
  fs::remove_all(state.path());
  std::ofstream(state.path()) << "{\"ok\": 3, \"fa";  // damaged: simply replaced
  EXPECT_TRUE(state.flush_if_due());
  EXPECT_EQ(parse_json(read_file(state.path()))["ok"], 1);
}

// The driver and the sink writer flush from different threads: the file must
// only ever hold a complete record, and the final write the final counts.
TEST(CheckpointState, ConcurrentFlushesOnlyEverInstallWholeRecords) {
  auto dir = TempDir::create("drovar-test-");
  FakeClock clock;
  CheckpointState state(dir.path(), clock.fn());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      std::string text;
      try {
        text = read_file(state.path());
      } catch (const Error&) {
        continue;  // not written yet
      }
      try {
        auto j = parse_json(text);
        if (j.size() != 9) ++bad;
      } catch (const Error&) {
        ++bad;
      }
    }
  });
  auto worker = [&](bool results) {
    for (int i = 0; i < 300; ++i) {
      if (results) {
        state.record_result(true, false);
      } else {
        state.add_skipped(1);
      }
      clock.advance(1000);
      state.flush_if_due();
    }
  };
  std::thread a(worker, true), b(worker, false);
  a.join();
  b.join();
  state.write_now();
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  auto final = parse_json(read_file(state.path()));
  EXPECT_EQ(final["ok"], 300);
  EXPECT_EQ(final["skipped"], 300);
  EXPECT_FALSE(state.is_due());
}

}  // namespace
}  // namespace drovar
