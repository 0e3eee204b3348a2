#include "plan/result_stream.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>

namespace drovar {
namespace {

// Captures what a writer puts on its two streams.
struct Capture {
  char* out_buf = nullptr;
  char* err_buf = nullptr;
  size_t out_len = 0, err_len = 0;
  std::FILE* out = open_memstream(&out_buf, &out_len);
  std::FILE* err = open_memstream(&err_buf, &err_len);
  ~Capture() {
    std::fclose(out);
    std::fclose(err);
    free(out_buf);
    free(err_buf);
  }
  std::string out_text() {
    std::fflush(out);
    return std::string(out_buf, out_len);
  }
  std::string err_text() {
    std::fflush(err);
    return std::string(err_buf, err_len);
  }
};

TaskResult ok_result(const char* id) {
  auto r = TaskResult::success(id, OrderedJson(1), std::nullopt, std::nullopt);
  r.finished_at.reset();
  return r;
}

TaskResult failed_result(const char* id) {
  auto r = TaskResult::failure(id, "x", std::nullopt, std::nullopt, std::nullopt,
                               ErrorKind::kExecute, false);
  r.finished_at.reset();
  return r;
}

TEST(ResultStreamWriter, NdjsonWritesEveryResultInArrivalOrder) {
  Capture c;
  ResultStreamWriter w(ResultsMode::kNdjson, c.out, c.err);
  w.write(failed_result("b"));
  w.write(ok_result("a"));
  w.finish(OrderedJson{{"total", 2}});
  EXPECT_EQ(c.out_text(),
            "{\"task_id\":\"b\",\"ok\":false,\"cancelled\":false,\"error\":\"x\","
            "\"error_kind\":\"execute\"}\n"
            "{\"task_id\":\"a\",\"ok\":true,\"cancelled\":false,\"value\":1}\n");
  EXPECT_EQ(c.err_text(), "");
}

TEST(ResultStreamWriter, SummaryPrintsSummaryThenFailuresOnStderr) {
  Capture c;
  ResultStreamWriter w(ResultsMode::kSummary, c.out, c.err);
  w.write(failed_result("b"));
  w.write(ok_result("a"));
  auto cancelled = TaskResult::cancelled_result("c");
  w.write(cancelled);
  EXPECT_EQ(c.out_text(), "");
  w.finish(OrderedJson{{"total", 3}});
  EXPECT_EQ(c.out_text(), "{\"total\":3}\n");
  auto err = c.err_text();
  EXPECT_EQ(err.find("\"task_id\":\"b\""), 1u);
  EXPECT_NE(err.find("\"task_id\":\"c\""), std::string::npos);
  EXPECT_EQ(err.find("\"task_id\":\"a\""), std::string::npos);
}

TEST(ResultStreamWriter, QuietWritesNothing) {
  Capture c;
  ResultStreamWriter quiet(ResultsMode::kQuiet, c.out, c.err);
  quiet.write(failed_result("b"));
  quiet.finish(OrderedJson{{"total", 1}});
  EXPECT_EQ(c.out_text(), "");
  EXPECT_EQ(c.err_text(), "");
}

// A stream that cannot be written must say so once, stop writing, and never
// pretend the results reached their reader.
TEST(ResultStreamWriter, AFailedWriteIsReportedOnceAndLaterResultsAreNotWritten) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  Capture c;
  ResultStreamWriter w(ResultsMode::kNdjson, full, c.err);
  int calls = 0;
  w.on_failure([&] { ++calls; });
  w.write(ok_result("a"));
  w.write(ok_result("b"));
  w.flush();
  EXPECT_EQ(w.failure(), ENOSPC);
  EXPECT_EQ(calls, 1);
  std::fclose(full);
}

TEST(ResultStreamWriter, TextThatIsNotUtf8IsReplacedNotDropped) {
  Capture c;
  ResultStreamWriter w(ResultsMode::kNdjson, c.out, c.err);
  auto r = failed_result("a");
  r.error = std::string("bad \xff byte");
  w.write(r);
  w.flush();
  EXPECT_NE(c.out_text().find("bad \xef\xbf\xbd byte"), std::string::npos) << c.out_text();
  EXPECT_EQ(w.failure(), 0);
}

// A reader that does not keep up (a full pipe) must not hold up whoever
// records results; once it reads, every line arrives, in order.
TEST(ResultStreamWriter, ASlowReaderNeverBlocksWritersAndLosesNothing) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* out = ::fdopen(fds[1], "w");
  Capture c;
  constexpr int kResults = 200;  // 200 lines of 1 KiB: well past a pipe's buffer
  std::string expected;
  {
    ResultStreamWriter w(ResultsMode::kNdjson, out, c.err);
    auto writes = std::async(std::launch::async, [&] {
      for (int i = 0; i < kResults; ++i) {
        auto r = ok_result(std::to_string(i).c_str());
        r.value = OrderedJson(std::string(1024, 'x'));
        w.write(r);
      }
    });
    bool returned = writes.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "write() waited for the reader";
    for (int i = 0; i < kResults; ++i) {
      expected += "{\"task_id\":\"" + std::to_string(i) +
                  "\",\"ok\":true,\"cancelled\":false,\"value\":\"" + std::string(1024, 'x') +
                  "\"}\n";
    }
    // The reader catches up while the writer still exists.
    std::string got;
    char buf[65536];
    while (got.size() < expected.size()) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, expected);
    w.finish(OrderedJson{{"total", kResults}});
    EXPECT_EQ(w.failure(), 0);
  }
  std::fclose(out);
  ::close(fds[0]);
}

}  // namespace
}  // namespace drovar
