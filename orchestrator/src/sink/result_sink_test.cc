#include "sink/result_sink.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace drovar {
namespace {
namespace asio = boost::asio;

// Records which stream each result was sent to.
class RecordingSink : public ResultSink {
 public:
  asio::awaitable<void> append_ready(const TaskResult& r) override {
    calls.push_back("ready " + r.task_id);
    co_return;
  }
  asio::awaitable<void> append_failure(const TaskResult& r) override {
    calls.push_back("failure " + r.task_id);
    co_return;
  }
  std::vector<std::string> calls;
};

TEST(AppendResult, OnlyResultsThatSucceededGoToTheReadyStream) {
  struct Case {
    bool ok;
    bool cancelled;
    const char* stream;
  };
  const Case cases[] = {
      {true, false, "ready t"},
      {false, false, "failure t"},
      {true, true, "failure t"},  // cancelled wins over ok
      {false, true, "failure t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("ok=") + (c.ok ? "1" : "0") + " cancelled=" + (c.cancelled ? "1" : "0"));
    TaskResult r;
    r.task_id = "t";
    r.ok = c.ok;
    r.cancelled = c.cancelled;
    RecordingSink sink;
    asio::io_context io;
    auto done = asio::co_spawn(io, append_result(sink, r), asio::use_future);
    io.run();
    done.get();
    EXPECT_EQ(sink.calls, std::vector<std::string>{c.stream});
  }
}

}  // namespace
}  // namespace drovar
