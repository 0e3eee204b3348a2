#include "sink/result_sink.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/error.h"

namespace drovar {
namespace {
namespace asio = boost::asio;

// Records every call; fails each one with `failure` when it is set.
class FakeSink : public ResultSink {
 public:
  explicit FakeSink(std::string failure = "") : failure_(std::move(failure)) {}
  asio::awaitable<void> append_ready(const TaskResult& r) override {
    calls.push_back("ready " + r.task_id);
    if (!failure_.empty()) throw Error(failure_);
    co_return;
  }
  asio::awaitable<void> append_failure(const TaskResult& r) override {
    calls.push_back("failure " + r.task_id);
    if (!failure_.empty()) throw Error(failure_);
    co_return;
  }
  std::vector<std::string> calls;

 private:
  std::string failure_;
};

void run(asio::awaitable<void> op) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  done.get();
}

TEST(TeeSink, EveryChildIsCalledAndTheFirstFailureIsReturned) {
  auto first = std::make_shared<FakeSink>("disk full");
  auto second = std::make_shared<FakeSink>("second failure");
  auto third = std::make_shared<FakeSink>();
  TeeSink tee({first, second, third});
  TaskResult r;
  r.task_id = "t";
  r.ok = true;
  r.cancelled = true;
  try {
    run(append_result(tee, r));
    FAIL() << "the tee hid its children's failures";
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "disk full");
  }
  for (const auto& child : {first, second, third}) {
    EXPECT_EQ(child->calls, std::vector<std::string>{"failure t"});
  }
  r.cancelled = false;
  TeeSink healthy({third});
  run(append_result(healthy, r));
  EXPECT_EQ(third->calls, (std::vector<std::string>{"failure t", "ready t"}));
}

}  // namespace
}  // namespace drovar
