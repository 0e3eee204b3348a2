#include "driver/task_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "base/fs.h"
#include "base/test_support.h"
#include "executor/run_mapping.h"
#include "worker/worker_actor.h"
#include "worker/worker_messages.h"

namespace drovar {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A slot whose asks fail in scripted ways: each entry of `script` is what the
// next Execute gets ("fail", "bye", "wrong-epoch", "no-worker", or "dies":
// `on_death` runs and no reply comes for a while); after the script, asks
// succeed.
class ScriptedSlot : public mesh::Actor {
 public:
  explicit ScriptedSlot(std::vector<std::string> script, std::atomic<int>* asks,
                        std::function<void()> on_death = {})
      : script_(std::move(script)), asks_(asks), on_death_(std::move(on_death)) {}

  asio::awaitable<mesh::Message> on_ask(mesh::ActorContext&, mesh::Message request) override {
    auto command = std::get<ExecuteCommand>(unpack_worker_command(request.bytes));
    TaskExpr task = task_from_plan_item(parse_ordered_json(command.task));
    std::string step =
        asks_->fetch_add(1) < static_cast<int>(script_.size()) ? script_[asks_->load() - 1] : "ok";
    if (step == "fail") throw Error("slot trouble");
    if (step == "dies") {
      on_death_();
      asio::steady_timer never(co_await asio::this_coro::executor, 2s);
      co_await never.async_wait(asio::use_awaitable);
      throw Error("too late");
    }
    if (step == "bye")
      co_return mesh::Message{std::string(kWorkerReplyTag), pack(WorkerReply(ByeReply{}))};
    TaskResult r = TaskResult::success(task.id, OrderedJson("done"), "w9", 1.0);
    stamp(r, task_run_id("local", task.id), step == "wrong-epoch" ? 7 : command.lease_epoch);
    if (step == "no-worker") r.worker.reset();
    co_return mesh::Message{std::string(kWorkerReplyTag),
                            pack(WorkerReply(ResultReply{to_compact(r.to_json()), std::nullopt}))};
  }

 private:
  std::vector<std::string> script_;
  std::atomic<int>* asks_;
  std::function<void()> on_death_;
};

using drovar::testing::wait_until;

class TaskRunTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("TRESSEL_DROVAR_JOB_ID"); }
  void TearDown() override {
    for (auto& node : nodes_) run(node->shutdown());
  }

  // Task run parts over `slots` actors on a standalone node, every Run at
  // epoch 1 under job_.
  std::shared_ptr<TaskRunParts> context_over(std::vector<std::unique_ptr<mesh::Actor>> slots,
                                             std::uint32_t retries) {
    auto context = std::make_shared<TaskRunParts>();
    context->node = mesh::Node::standalone(pool_.get_executor());
    nodes_.push_back(context->node);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      auto ref = run(context->node->spawn("slot/" + std::to_string(i), std::move(slots[i])));
      context->slots.push_back({ref, i});
    }
    context->scheduler = SlotScheduler::create(context->slots.size(), 1);
    context->retries = retries;
    context->backend = std::make_shared<InMemoryBackend>("local", job_);
    return context;
  }

  template <typename T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(pool_, std::move(a), asio::use_future).get();
  }
  TaskResult run_one(std::shared_ptr<const TaskRunParts> context, const std::string& id = "t") {
    return std::get<TaskResult>(
        run(run_task(context, {id, "execute", OrderedJson::object(), OrderedJson::object()})));
  }

  asio::thread_pool pool_{2};
  std::vector<std::shared_ptr<mesh::Node>> nodes_;
  CancelToken job_;
};

TEST_F(TaskRunTest, FailedAsksAreRetriedOnTheSameSlotAndCounted) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    std::uint32_t retries;
    bool ok;
    std::uint32_t infra_retries;
    const char* error;
  };
  const Case cases[] = {
      {"one failure", {"fail"}, 2, true, 1, nullptr},
      {"a bye", {"bye"}, 2, true, 1, nullptr},
      {"retries exhausted",
       {"fail", "fail", "fail"},
       2,
       false,
       2,
       "infra retries exhausted: mesh ask: slot trouble"},
      {"no retries", {"fail"}, 0, false, 0, "infra retries exhausted: mesh ask: slot trouble"},
      {"third failure quarantines the sticky slot",
       {"fail", "fail", "fail"},
       5,
       false,
       3,
       "infra: sticky slot 0 quarantined after contact (refuse cross-slot re-execute)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> asks{0}, other_asks{0};
    std::vector<std::unique_ptr<mesh::Actor>> slots;
    slots.push_back(std::make_unique<ScriptedSlot>(c.script, &asks));
    slots.push_back(std::make_unique<ScriptedSlot>(std::vector<std::string>{}, &other_asks));
    auto context = context_over(std::move(slots), c.retries);
    TaskResult r = run_one(context);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.infra_retries, c.infra_retries);
    EXPECT_EQ(other_asks.load(), 0) << "a task must never move to another slot";
    EXPECT_EQ(r.run_id, "drovar-local-t");
    EXPECT_EQ(r.lease_epoch, 1u);
    if (c.error) {
      EXPECT_EQ(r.error, c.error);
      EXPECT_EQ(r.worker, "infra");
      EXPECT_EQ(r.error_kind, ErrorKind::kInfra);
      EXPECT_TRUE(r.retryable);
      EXPECT_EQ(r.attempt_id, "drovar-control-t-1");
    }
  }
}

// An ask waits only while the slot lives: once death watch has quarantined
// it, the task fails as an infrastructure failure, as ever.
TEST_F(TaskRunTest, AskOnASlotLostMidTaskFailsTheTask) {
  std::atomic<int> asks{0};
  std::shared_ptr<SlotScheduler> scheduler;
  std::vector<std::unique_ptr<mesh::Actor>> slots;
  slots.push_back(std::make_unique<ScriptedSlot>(std::vector<std::string>{"dies"}, &asks,
                                                 [&] { scheduler->force_quarantine(0); }));
  auto context = context_over(std::move(slots), 2);
  scheduler = context->scheduler;
  context->execute_ask_limit = 200ms;
  TaskResult r = run_one(context);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error_kind, ErrorKind::kInfra);
  EXPECT_EQ(r.error,
            "infra: sticky slot 0 quarantined after contact (refuse cross-slot re-execute)");
  EXPECT_EQ(asks.load(), 1);
}

TEST_F(TaskRunTest, ResultIdentityIsCheckedAndWorkerFilledIn) {
  std::atomic<int> asks{0};
  std::vector<std::unique_ptr<mesh::Actor>> slots;
  slots.push_back(
      std::make_unique<ScriptedSlot>(std::vector<std::string>{"no-worker", "wrong-epoch"}, &asks));
  auto context = context_over(std::move(slots), 2);
  EXPECT_EQ(run_one(context, "a").worker, "w0");
  TaskResult r = run_one(context, "b");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error_kind, ErrorKind::kInfra);
  EXPECT_EQ(r.error->rfind("worker returned invalid Run identity: run=Some(\"drovar-local-b\"), "
                           "attempt=Some(\"drovar-control-b-7\"), epoch=7 (expected "
                           "run=drovar-local-b, epoch=1); worker error=None; traceback=None",
                           0),
            0u)
      << *r.error;
  EXPECT_FALSE(context->scheduler->is_quarantined(0));
}

TEST_F(TaskRunTest, CancelledWhileWaitingForPlacementIsStamped) {
  std::atomic<int> asks{0};
  std::vector<std::unique_ptr<mesh::Actor>> slots;
  slots.push_back(std::make_unique<ScriptedSlot>(std::vector<std::string>{}, &asks));
  auto context = context_over(std::move(slots), 2);
  auto busy = context->scheduler->try_acquire_least_loaded();  // the only slot is taken
  ASSERT_TRUE(busy);
  auto pending = asio::co_spawn(
      pool_, run_task(context, {"c", "execute", OrderedJson::object(), OrderedJson::object()}),
      asio::use_future);
  wait_until([&] { return context->scheduler->waiting_placements() == 1; }, "placement waits");
  job_.cancel();
  TaskResult r = std::get<TaskResult>(pending.get());
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.attempt_id, "drovar-control-c-1");
  EXPECT_EQ(asks.load(), 0);
}

// A task that runs far longer than the ask's time limit: the ask keeps
// waiting while the slot lives, so the task runs once and no failure is
// counted against the healthy slot.
TEST_F(TaskRunTest, TaskLongerThanTheAskLimitRunsOnceWithoutAnInfraRetry) {
  TempDir dir = TempDir::create("drovar-taskrun-test-");
  const char* py = std::getenv("DROVAR_TEST_PYTHON");
  std::ofstream(dir.path() / "plan.py") << "import os, time\n"
                                           "HERE = os.path.dirname(os.path.abspath(__file__))\n"
                                           "def execute(item):\n"
                                           "    open(os.path.join(HERE, 'ran'), 'a').write('x')\n"
                                           "    time.sleep(1.5)\n"
                                           "    return 'once'\n";
  SlotSettings settings{
      {py != nullptr ? py : "/usr/bin/python3", dir.path() / "plan.py", {}, {}, {}},
      fs::read_symlink("/proc/self/exe").parent_path() / "wardel",
      std::nullopt,
      {},
      {}};
  std::vector<std::unique_ptr<mesh::Actor>> slots;
  slots.push_back(std::make_unique<WorkerActor>(pool_.get_executor(), SlotCoordinates{0, 0, 0},
                                                "w0", settings, job_));
  auto context = context_over(std::move(slots), 2);
  context->execute_ask_limit = 300ms;
  TaskResult r = run_one(context);
  EXPECT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(r.decoded_value(), OrderedJson("once"));
  EXPECT_EQ(r.infra_retries, 0u);
  EXPECT_EQ(read_file(dir.path() / "ran"), "x");
  EXPECT_FALSE(context->scheduler->is_quarantined(0));
  run([&]() -> asio::awaitable<int> {
    co_await context->node->ask(context->slots[0].ref, {std::string(kWorkerCommandTag),
                                                        pack(WorkerCommand(ShutdownCommand{}))});
    co_await context->node->shutdown();
    co_return 0;
  }());
}

}  // namespace
}  // namespace drovar

namespace drovar {
namespace {

// The NDJSON records an observer wrote into memory.
class RecordingObserver {
 public:
  RecordingObserver() : err_(open_memstream(&buffer_, &size_)) {
    Observer::Outputs outputs;
    outputs.err = err_;
    outputs.json_on_stderr = true;
    observer = std::make_shared<Observer>(std::move(outputs));
  }
  ~RecordingObserver() {
    observer.reset();
    std::fclose(err_);
    std::free(buffer_);
  }

  // "kind attempt" for every task record, in order.
  std::vector<std::string> transitions() {
    std::fflush(err_);
    std::vector<std::string> out;
    std::string text(buffer_, size_);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      start = end + 1;
      if (line.empty() || line.front() != '{') continue;
      Json record = parse_json(line);
      std::string entry = record["kind"].get<std::string>();
      if (record.contains("attempt")) entry += " " + record["attempt"].dump();
      out.push_back(entry);
    }
    return out;
  }

  std::shared_ptr<Observer> observer;

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* err_;
};

TEST_F(TaskRunTest, ObservedReassignmentAfterAFailedAskCarriesTheNextAttempt) {
  std::atomic<int> asks{0};
  std::vector<std::unique_ptr<mesh::Actor>> slots;
  slots.push_back(std::make_unique<ScriptedSlot>(std::vector<std::string>{"fail"}, &asks));
  auto context = context_over(std::move(slots), 2);
  RecordingObserver recorder;
  context->observer = recorder.observer;
  EXPECT_TRUE(run_one(context).ok);
  EXPECT_EQ(recorder.transitions(),
            (std::vector<std::string>{"task.queued", "task.assigned 0", "task.running 0",
                                      "task.assigned 1", "task.running 1", "task.finished 1"}));
}

TEST_F(TaskRunTest, ObservedTaskCancelledBeforePlacementFinishesWithoutASlot) {
  std::atomic<int> asks{0};
  std::vector<std::unique_ptr<mesh::Actor>> slots;
  slots.push_back(std::make_unique<ScriptedSlot>(std::vector<std::string>{}, &asks));
  auto context = context_over(std::move(slots), 2);
  RecordingObserver recorder;
  context->observer = recorder.observer;
  job_.cancel();
  EXPECT_TRUE(run_one(context).cancelled);
  EXPECT_EQ(recorder.transitions(), (std::vector<std::string>{"task.queued", "task.finished"}));
}

// A slot's result is completed the same way whichever way its value is read,
// and a completion that changes it never loses the value with the text it
// came as: the changed line carries the value, only the text is no longer
// written as it came.
TEST(AcceptResult, CompletesTheResultWithoutLosingItsValue) {
  const Dispatch d{"t", "drovar-local-t", 2, 1.5};
  const std::string sent =
      R"({"task_id":"t","run_id":"drovar-local-t","attempt_id":"a1","lease_epoch":2,)"
      R"("ok":true,"cancelled":false,"value":{"z":[1,2.5,"é"],"a":null},"worker":"w9"})";
  const std::string unnamed =
      R"({"task_id":"t","run_id":"drovar-local-t","attempt_id":"a1","lease_epoch":2,)"
      R"("ok":true,"cancelled":false,"value":{"z":[1,2.5,"é"],"a":null}})";
  const std::string stale =
      R"({"task_id":"t","run_id":"drovar-local-t","attempt_id":"a1","lease_epoch":1,)"
      R"("ok":true,"cancelled":false,"value":{"z":[1]},"worker":"w9"})";
  struct Case {
    std::string text;
    std::uint32_t attempt;
    std::string line;  // what the stream gets; empty when it is not the text sent
    bool text_kept;
  };
  const Case cases[] = {
      {sent, 0, sent, true},
      {sent, 1,
       R"({"task_id":"t","run_id":"drovar-local-t","attempt_id":"a1","lease_epoch":2,)"
       R"("ok":true,"cancelled":false,"value":{"z":[1,2.5,"é"],"a":null},"worker":"w9",)"
       R"("infra_retries":1})",
       false},
      {unnamed, 0,
       R"({"task_id":"t","run_id":"drovar-local-t","attempt_id":"a1","lease_epoch":2,)"
       R"("ok":true,"cancelled":false,"value":{"z":[1,2.5,"é"],"a":null},"worker":"w3"})",
       false},
  };
  for (ValueReading reading : {ValueReading::kKeptAsText, ValueReading::kDecoded}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text + " attempt " + std::to_string(c.attempt));
      TaskResult r = accept_result(d, c.text, c.attempt, 3, reading);
      EXPECT_EQ(r.received_text != nullptr, c.text_kept);
      EXPECT_EQ(compact_text(r), c.line);
      EXPECT_EQ(to_compact(r.to_json()), c.line);
      EXPECT_EQ(r.value_text.has_value(), reading == ValueReading::kKeptAsText);
    }
    TaskResult replaced = accept_result(d, stale, 0, 3, reading);
    EXPECT_EQ(replaced.error_kind, ErrorKind::kInfra);
    EXPECT_FALSE(replaced.decoded_value());
    EXPECT_FALSE(replaced.received_text);
    try {
      accept_result(d, R"({"task_id":"t","value":"\ud800"})", 0, 3, reading);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.render().rfind("decode result: ", 0), 0u) << e.render();
    }
  }
}

// A backend on a root another driver shares, where every Run is theirs.
class ElsewhereBackend final : public RunBackend {
 public:
  explicit ElsewhereBackend(bool committed) : committed_(committed) {}
  asio::awaitable<bool> claim(std::string) override { co_return true; }
  asio::awaitable<LeaseAcquisition> acquire(std::string task_id) override {
    if (committed_) co_return DoneElsewhere{};
    co_return HeldElsewhere{
        RunLeaseRecord{task_run_id("local", task_id), task_id, 1, "other", 0, 1, std::nullopt}};
  }
  asio::awaitable<std::vector<std::string>> settle_set_aside() override {
    co_return std::vector<std::string>{};
  }
  asio::awaitable<void> submit(const TaskResult&) override { co_return; }

 private:
  bool committed_;
};

TEST_F(TaskRunTest, ARunAnotherDriverHoldsOrCommittedTakesNoSlotAndIsNeverObserved) {
  for (bool committed : {false, true}) {
    std::atomic<int> asks{0};
    std::vector<std::unique_ptr<mesh::Actor>> slots;
    slots.push_back(std::make_unique<ScriptedSlot>(std::vector<std::string>{}, &asks));
    auto context = context_over(std::move(slots), 2);
    context->backend = std::make_shared<ElsewhereBackend>(committed);
    RecordingObserver recorder;
    context->observer = recorder.observer;
    TaskRunEnd end =
        run(run_task(context, {"t", "execute", OrderedJson(7), OrderedJson::object()}));
    if (committed) {
      EXPECT_TRUE(std::holds_alternative<SettledElsewhere>(end));
    } else {
      ASSERT_TRUE(std::holds_alternative<SetAside>(end));
      // Handed back whole, to be dispatched again should the Run come back.
      EXPECT_EQ(std::get<SetAside>(end).task.id, "t");
      EXPECT_EQ(std::get<SetAside>(end).task.args, OrderedJson(7));
    }
    EXPECT_EQ(asks.load(), 0);
    EXPECT_EQ(context->scheduler->loads_snapshot(), std::vector<std::uint64_t>{0});
    EXPECT_TRUE(recorder.transitions().empty());
  }
}

}  // namespace
}  // namespace drovar
