#include "sink/jsonl_sink.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "base/error.h"
#include "base/fs.h"
#include "base/log.h"

namespace drovar {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;

// Runs one sink operation to its end on a private io_context; its failure is
// rethrown here.
void run(asio::awaitable<void> op) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run_for(std::chrono::seconds(20));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "op hung";
  done.get();
}

TaskResult result(std::string id, bool ok, bool cancelled = false) {
  TaskResult r;
  r.task_id = std::move(id);
  r.ok = ok;
  r.cancelled = cancelled;
  if (ok) r.value = OrderedJson{{"n", 1}};
  return r;
}

std::string line_of(const TaskResult& r) { return to_compact(r.to_json()) + "\n"; }

void write_raw(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

class JsonlSinkTest : public ::testing::Test {
 protected:
  std::shared_ptr<JsonlSink> open() { return JsonlSink::open(dir_.path() / "sink", pool_); }
  fs::path ready() const { return dir_.path() / "sink" / kReadyStream; }
  fs::path failures() const { return dir_.path() / "sink" / kFailureStream; }

  TempDir dir_ = TempDir::create("drovar-test-");
  BlockingPool pool_;
};

TEST_F(JsonlSinkTest, RoutesResultsAndWritesEachIdOncePerStream) {
  auto sink = open();
  const auto a = result("a", true);
  const auto b = result("b", false);
  const auto c = result("c", true, true);  // ok but cancelled: a failure
  for (const auto* r : {&a, &b, &c, &a, &c}) run(append_result(*sink, *r));
  // The same id may sit in both streams; each stream holds it once.
  run(sink->append_failure(a));
  EXPECT_EQ(read_file(ready()), line_of(a));
  EXPECT_EQ(read_file(failures()), line_of(b) + line_of(c) + line_of(a));
  auto held = sink->stream_ids();
  EXPECT_EQ(held.ready_ids, (TaskIdSet{"a"}));
  EXPECT_EQ(held.failure_ids, (TaskIdSet{"a", "b", "c"}));
}

// A crash after the append but before the journal noted it makes the restarted
// run append the same result again: the reopened sink must know the id.
TEST_F(JsonlSinkTest, ReopenedSinkSkipsIdsAlreadyInEitherStream) {
  const auto a = result("a", true);
  const auto b = result("b", false);
  {
    auto sink = open();
    run(sink->append_ready(a));
    run(sink->append_failure(b));
  }
  auto sink = open();
  run(sink->append_ready(a));
  run(sink->append_failure(b));
  run(sink->append_ready(result("d", true)));
  EXPECT_EQ(read_file(ready()), line_of(a) + line_of(result("d", true)));
  EXPECT_EQ(read_file(failures()), line_of(b));
}

TEST_F(JsonlSinkTest, CrashTornLastLineIsRepairedWithoutLosingEarlierLines) {
  const auto a = result("a", true);
  const auto b = result("b", true);
  const std::string whole_b = to_compact(b.to_json());
  struct Case {
    const char* name;
    std::string tail;     // what the crash left after a's line
    bool b_already_held;  // whether the tail counts as b's line
  };
  const std::vector<Case> cases = {
      {"fragment of a line", whole_b.substr(0, whole_b.size() / 2), false},
      {"whole line without newline", whole_b, true},
      {"zero bytes from a power loss", std::string(300, '\0'), false},
      {"fragment longer than a read block", "{\"task_id\":\"" + std::string(20000, 'x'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "sink");
    fs::create_directories(dir_.path() / "sink");
    write_raw(ready(), line_of(a) + c.tail);
    auto sink = open();
    run(sink->append_ready(b));
    run(sink->append_ready(a));
    EXPECT_EQ(read_file(ready()), line_of(a) + line_of(b));
    EXPECT_EQ(sink->stream_ids().ready_ids, (TaskIdSet{"a", "b"}));
  }
}

// Something outside the sink left the stream without a final newline after
// the sink was opened: the next line must still start a line of its own.
TEST_F(JsonlSinkTest, AppendNeverGluesOntoAnUnterminatedLine) {
  auto sink = open();
  write_raw(ready(), "junk");
  run(sink->append_ready(result("a", true)));
  EXPECT_EQ(read_file(ready()), "junk\n" + line_of(result("a", true)));
}

TEST_F(JsonlSinkTest, FailedAppendForgetsTheIdSoARetryWrites) {
  auto sink = open();
  fs::create_directory(ready());  // makes opening the stream fail
  const auto a = result("a", true);
  try {
    run(sink->append_ready(a));
    FAIL() << "append succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain().front(), "append " + ready().string());
  }
  EXPECT_TRUE(sink->stream_ids().ready_ids.empty());
  fs::remove(ready());
  run(sink->append_ready(a));
  EXPECT_EQ(read_file(ready()), line_of(a));
}

TEST_F(JsonlSinkTest, OpenCreatesMissingParentsAndNamesAnUnusableDirectory) {
  auto deep = dir_.path() / "x" / "y" / "sink";
  JsonlSink::open(deep, pool_);
  EXPECT_TRUE(fs::is_directory(deep));
  write_raw(dir_.path() / "file", "");
  try {
    JsonlSink::open(dir_.path() / "file" / "sink", pool_);
    FAIL() << "open succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain().front(), "mkdir sink " + (dir_.path() / "file" / "sink").string());
  }
}

TEST(Ledger, SkipsCorruptAndIdlessLinesWithWarningsNamingTheLine) {
  log::init_logging(false);
  auto dir = TempDir::create("drovar-test-");
  write_raw(dir.path() / kReadyStream,
            "{\"task_id\":\"a\"}\n\n  {\"task_id\":\"b\"}  \n{not json\n{}\n{\"task_id\":7}\n"
            "{\"task_id\":\"a\"}\n");
  write_raw(dir.path() / kFailureStream, "[1]\n{\"task_id\":\"c\",\"error_kind\":\"infra\"}");
  testing::internal::CaptureStderr();
  Ledger ledger = load_ledger(dir.path());
  std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ledger.ready_ids, (TaskIdSet{"a", "b"}));
  EXPECT_EQ(ledger.failure_ids, (TaskIdSet{"c"}));
  EXPECT_NE(warnings.find("skipping corrupt checkpoint JSONL line"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("line=4"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("skipping checkpoint line without task_id"), std::string::npos);
  EXPECT_TRUE(load_ledger(dir.path() / "missing").ready_ids.empty());
}

}  // namespace
}  // namespace drovar
