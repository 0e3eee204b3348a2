#include "observe/observer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/error.h"
#include "base/fs.h"

namespace drovar {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// An observer writing "stderr" into memory, with a monotonic clock the test
// moves by hand.
class ObserverTest : public ::testing::Test {
 protected:
  void SetUp() override { err_ = open_memstream(&buffer_, &size_); }
  void TearDown() override {
    observer_.reset();
    std::fclose(err_);
    std::free(buffer_);
  }

  Observer& make(bool json_on_stderr,
                 std::function<std::vector<std::optional<std::uint64_t>>()> slot_memory = {}) {
    Observer::Outputs outputs;
    outputs.slot_memory = std::move(slot_memory);
    outputs.err = err_;
    outputs.json_on_stderr = json_on_stderr;
    outputs.monotonic = [this] { return now_; };
    outputs.wall = [] { return 100.25; };
    observer_ = std::make_unique<Observer>(std::move(outputs));
    return *observer_;
  }

  // Every line written so far, human lines with their "[obs] " prefix.
  std::vector<std::string> lines() {
    std::fflush(err_);
    return split_lines(std::string(buffer_, size_));
  }
  // The NDJSON records written so far.
  std::vector<Json> records() {
    std::vector<Json> out;
    for (const auto& line : lines()) {
      if (!line.empty() && line.front() == '{') out.push_back(parse_json(line));
    }
    return out;
  }
  std::vector<std::string> human() {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (line.rfind("[obs] ", 0) == 0) out.push_back(line.substr(6));
    }
    return out;
  }

  std::FILE* err_ = nullptr;
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::chrono::steady_clock::time_point now_{};
  std::unique_ptr<Observer> observer_;
};

// What a slot measured reaches the finished event in whole milliseconds, and
// the slots' memory the snapshot; a task no slot ran has no cost fields.
TEST_F(ObserverTest, CostsReachTheFinishedEventAndSnapshotsTheSlotsMemory) {
  Observer& obs = make(true, [] {
    return std::vector<std::optional<std::uint64_t>>{std::nullopt, 5u << 20};
  });
  obs.task_assigned("t", "w1", 1, 0, {0, 1});
  obs.task_finished("t", true, false, std::nullopt, {0, 1}, TaskCost{1'234'567, 9u << 20});
  obs.task_finished("never-ran", false, true, "cancelled", {0, 0});
  obs.snapshot({0, 0});
  auto r = records();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[1]["cpu_ms"], 1234);
  EXPECT_EQ(r[1]["peak_rss_bytes"], 9u << 20);
  EXPECT_FALSE(r[2].contains("cpu_ms") || r[2].contains("peak_rss_bytes"));
  EXPECT_EQ(r[3]["slot_rss_bytes"], Json::parse("[null, 5242880]"));
  EXPECT_EQ(human()[1], "finished t on w1  0ms ok cpu 1.2s peak 9 MiB");
}

TEST_F(ObserverTest, ATasksFourTransitionsCarryTheirKeys) {
  Observer& obs = make(true);
  obs.task_queued("t");
  obs.task_assigned("t", "w3", 3, 0, {0, 0, 0, 1});
  now_ += 40ms;
  obs.task_running("t");
  now_ += 60ms;
  obs.task_finished("t", true, false, std::nullopt, {0, 0, 0, 1});

  EXPECT_EQ(human(), (std::vector<std::string>{
                         "queued   t  queue=1",
                         "assigned t → w3  loads=[0, 0, 0, 1] queue=0",
                         "running  t on w3",
                         "finished t on w3  100ms ok",
                     }));
  auto r = records();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], Json::parse(R"({"kind":"task.queued","ts":100.25,"task_id":"t",
                                  "phase":"queued","queued":1})"));
  EXPECT_EQ(r[1], Json::parse(R"({"kind":"task.assigned","ts":100.25,"task_id":"t","worker":3,
                                  "worker_id":"w3","attempt":0,"phase":"assigned",
                                  "loads":[0,0,0,1],"queued":0})"));
  EXPECT_EQ(r[2], Json::parse(R"({"kind":"task.running","ts":100.25,"task_id":"t","worker":3,
                                  "worker_id":"w3","attempt":0,"phase":"running",
                                  "elapsed_ms":40})"));
  EXPECT_EQ(r[3], Json::parse(R"({"kind":"task.finished","ts":100.25,"task_id":"t","worker":3,
                                  "worker_id":"w3","attempt":0,"phase":"finished","ok":true,
                                  "duration_ms":100,"elapsed_ms":100,"loads":[0,0,0,1],
                                  "queued":0})"));
}

TEST_F(ObserverTest, ATaskNeverPlacedFinishesWithQuestionMarksAndNoSlotKeys) {
  Observer& obs = make(true);
  obs.task_queued("t");
  obs.task_running("t");  // not in flight: reports nothing
  obs.task_finished("t", false, true, "cancelled", {0});
  EXPECT_EQ(human(), (std::vector<std::string>{"queued   t  queue=1",
                                               "finished t on ?  ? cancelled err=cancelled"}));
  auto r = records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1], Json::parse(R"({"kind":"task.finished","ts":100.25,"task_id":"t",
                                  "phase":"cancelled","ok":false,"loads":[0],"queued":1,
                                  "error":"cancelled"})"));
}

TEST_F(ObserverTest, QueueCountStopsAtZeroAndReassignmentReplacesTheEntry) {
  Observer& obs = make(false);
  obs.task_assigned("t", "w0", 0, 0, {1});
  obs.task_assigned("t", "w0", 0, 1, {1});
  EXPECT_EQ(obs.queue_count(), 0u);
  obs.snapshot({1});
  EXPECT_EQ(human().back(), "fleet    loads=[1] queue=0 inflight=1 [t@w0:0ms]");
}

TEST_F(ObserverTest, AnIdleFleetWritesOnlyTheRecord) {
  Observer& obs = make(true);
  obs.snapshot({0, 0});
  EXPECT_TRUE(human().empty());
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0],
            Json::parse(R"({"kind":"fleet.snapshot","ts":100.25,"loads":[0,0],"inflight":[],
                            "queued":0})"));
}

TEST_F(ObserverTest, WithoutJsonOnlyHumanLinesAreWritten) {
  Observer& obs = make(false);
  obs.task_queued("t");
  obs.snapshot({0});
  EXPECT_EQ(lines(), (std::vector<std::string>{"[obs] queued   t  queue=1",
                                               "[obs] fleet    loads=[0] queue=1 inflight=0 []"}));
}

TEST_F(ObserverTest, BannerNamesEveryOutput) {
  Observer::Outputs outputs;
  outputs.err = err_;
  outputs.json_on_stderr = true;
  outputs.file_path = "/tmp/x/obs.ndjson";
  Observer(std::move(outputs)).print_banner();
  make(false).print_banner();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[obs] enabled — progress on stderr (results default to --results quiet)"
                         "; NDJSON → /tmp/x/obs.ndjson; NDJSON also on stderr (--observe-json)",
                         "[obs] enabled — progress on stderr (results default to --results quiet)",
                     }));
}

TEST_F(ObserverTest, SnapshotsTickAtOnceAndStopWithTheToken) {
  Observer& obs = make(true);
  asio::thread_pool pool(2);
  CancelToken stop;
  auto done =
      asio::co_spawn(asio::make_strand(pool),
                     obs.run_snapshots([] { return std::vector<std::uint64_t>{0}; }, stop, 20ms),
                     asio::use_future);
  std::this_thread::sleep_for(110ms);
  stop.cancel();
  done.get();
  std::size_t written = records().size();
  EXPECT_GE(written, 3u);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(records().size(), written);  // nothing after the stop
}

TEST(ObserverOpen, CreatesTheParentAndAppendsToTheFile) {
  TempDir dir = TempDir::create("observer-test-");
  auto path = dir.path() / "nested" / "obs.ndjson";
  write_file_atomic(dir.path() / "keep", "");
  {
    auto obs = Observer::open(ObserveSettings{false, path});
    obs->task_queued("a");
  }
  {
    auto obs = Observer::open(ObserveSettings{false, path});
    obs->task_queued("b");
  }
  auto lines = split_lines(read_file(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(parse_json(lines[0])["task_id"], "a");
  EXPECT_EQ(parse_json(lines[1])["task_id"], "b");
}

TEST(ObserverOpen, AFileThatCannotBeOpenedIsAnObserveSinkError) {
  TempDir dir = TempDir::create("observer-test-");
  write_file_atomic(dir.path() / "plain", "x");
  try {
    Observer::open(ObserveSettings{false, dir.path() / "plain" / "obs.ndjson"});
    FAIL() << "opened a file below a regular file";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain().front(), "open observe sink");
  }
}

}  // namespace
}  // namespace drovar
