#include "driver/driver_loop.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <mutex>
#include <set>

#include "executor/run_mapping.h"
#include "worker/worker_messages.h"

namespace drovar {
namespace {
namespace asio = boost::asio;

// A slot that completes every task at once, under the dispatch's Run identity.
class EchoSlot : public mesh::Actor {
 public:
  asio::awaitable<mesh::Message> on_ask(mesh::ActorContext&, mesh::Message request) override {
    auto command = std::get<ExecuteCommand>(unpack_worker_command(request.bytes));
    TaskExpr task = task_from_plan_item(parse_ordered_json(command.task));
    TaskResult r = TaskResult::success(task.id, OrderedJson(task.id), "w0", 1.0);
    stamp(r, task_run_id("local", task.id), command.lease_epoch);
    co_return mesh::Message{std::string(kWorkerReplyTag),
                            pack(WorkerReply(ResultReply{to_compact(r.to_json()), std::nullopt}))};
  }
};

// A backend on a root shared with other drivers: each task in `held` is held
// elsewhere for its first so many acquires, each in `done` committed
// elsewhere; a wait for the set-aside tasks sends back those in `comes_back`
// and settles the rest elsewhere.
class SharedRootBackend final : public RunBackend {
 public:
  SharedRootBackend(std::map<std::string, int> held, std::set<std::string> done,
                    std::set<std::string> comes_back, CancelToken job)
      : held_(std::move(held)),
        done_(std::move(done)),
        comes_back_(std::move(comes_back)),
        job_(std::move(job)) {}

  asio::awaitable<bool> claim(std::string task_id) override {
    co_return claimed_.insert(task_id).second;
  }
  asio::awaitable<LeaseAcquisition> acquire(std::string task_id) override {
    std::lock_guard lock(mutex_);
    if (done_.contains(task_id)) co_return DoneElsewhere{};
    if (held_[task_id]-- > 0) {
      set_aside_.insert(task_id);
      if (cancel_when_held) job_.cancel();  // Ctrl-C while the task is set aside
      co_return HeldElsewhere{RunLeaseRecord{task_run_id("local", task_id), task_id, 1, "other",
                                             0, 1, std::nullopt}};
    }
    co_return LeaseGrant{task_run_id("local", task_id), 2, job_};
  }
  asio::awaitable<std::vector<std::string>> settle_set_aside() override {
    std::lock_guard lock(mutex_);
    ++settles;
    std::vector<std::string> back;
    for (const auto& id : std::exchange(set_aside_, {})) {
      if (comes_back_.contains(id)) back.push_back(id);
    }
    co_return back;
  }
  asio::awaitable<void> submit(const TaskResult&) override { co_return; }

  int settles = 0;
  bool cancel_when_held = false;

 private:
  std::mutex mutex_;
  std::map<std::string, int> held_;
  std::set<std::string> done_, comes_back_, set_aside_;
  std::set<std::string> claimed_;
  CancelToken job_;
};

class DriverLoopTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (node_) asio::co_spawn(pool_, node_->shutdown(), asio::use_future).get();
  }

  // The loop over `ids` on two echoing slots, run to its end.
  DriverOutcome run_loop(std::shared_ptr<RunBackend> backend, const std::vector<std::string>& ids) {
    auto runs = std::make_shared<TaskRunParts>();
    node_ = mesh::Node::standalone(pool_.get_executor());
    runs->node = node_;
    for (std::size_t i = 0; i < 2; ++i) {
      auto ref = asio::co_spawn(pool_, node_->spawn("slot/" + std::to_string(i),
                                                    std::make_unique<EchoSlot>()),
                                asio::use_future)
                     .get();
      runs->slots.push_back({ref, i});
    }
    runs->scheduler = SlotScheduler::create(runs->slots.size(), 1);
    runs->backend = std::move(backend);
    std::vector<TaskExpr> tasks;
    for (const auto& id : ids) {
      tasks.push_back({id, "execute", OrderedJson::object(), OrderedJson::object()});
    }
    DriverParts parts{runs, job_, std::move(tasks),
                      std::make_shared<ResultStreamWriter>(ResultsMode::kQuiet), 2, true};
    return asio::co_spawn(pool_, run_driver_loop(std::move(parts)), asio::use_future).get();
  }

  asio::thread_pool pool_{2};
  std::shared_ptr<mesh::Node> node_;
  CancelToken job_;
};

TEST_F(DriverLoopTest, TasksOtherDriversHoldAreWaitedForAndRunHereOnlyWhenTheyComeBack) {
  struct Case {
    const char* what;
    std::map<std::string, int> held;
    std::set<std::string> done, comes_back;
    std::set<std::string> ran;
    int settles;
  };
  const std::vector<Case> cases = {
      {"nothing elsewhere", {}, {}, {}, {"a", "b", "c", "d"}, 0},
      {"committed elsewhere", {}, {"b", "d"}, {}, {"a", "c"}, 0},
      {"held, then settled elsewhere", {{"b", 1}}, {}, {}, {"a", "c", "d"}, 1},
      {"held, then back here", {{"b", 1}, {"c", 1}}, {}, {"c"}, {"a", "c", "d"}, 1},
      {"back, held again, back again", {{"a", 2}}, {}, {"a"}, {"a", "b", "c", "d"}, 2},
  };
  for (const Case& c : cases) {
    auto backend = std::make_shared<SharedRootBackend>(c.held, c.done, c.comes_back, job_);
    DriverOutcome outcome = run_loop(backend, {"a", "b", "c", "d"});
    std::multiset<std::string> ran;
    for (const auto& r : outcome.kept) ran.insert(r.task_id);
    EXPECT_EQ(ran, std::multiset<std::string>(c.ran.begin(), c.ran.end())) << c.what;
    EXPECT_EQ(outcome.tally.total(), c.ran.size()) << c.what;
    EXPECT_EQ(outcome.tally.failed(), 0u) << c.what;
    EXPECT_EQ(backend->settles, c.settles) << c.what;
    TearDown();
    node_.reset();
  }
}

TEST_F(DriverLoopTest, ACancelledJobWaitsForNoTaskSetAside) {
  auto backend = std::make_shared<SharedRootBackend>(std::map<std::string, int>{{"a", 1}},
                                                     std::set<std::string>{},
                                                     std::set<std::string>{"a"}, job_);
  backend->cancel_when_held = true;
  DriverOutcome outcome = run_loop(backend, {"a"});
  EXPECT_EQ(backend->settles, 0);
  EXPECT_TRUE(outcome.kept.empty());
}

}  // namespace
}  // namespace drovar
