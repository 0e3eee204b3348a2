// The standalone node: spawning, asking, death watch and shutdown within one
// process, with asks arriving from several threads at once.
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "mesh/ids.h"
#include "mesh/test_support.h"

namespace drovar::mesh {
namespace {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::EchoActor;
using testing::EchoLog;
using testing::error_of;
using testing::run_on;

class StandaloneNodeTest : public ::testing::Test {
 protected:
  void TearDown() override { run_on(pool_, node_->shutdown()); }

  ActorRef spawn(const std::string& name, std::unique_ptr<Actor> actor) {
    return run_on(pool_, node_->spawn(name, std::move(actor)));
  }
  Message ask(const ActorRef& ref, Message m) { return run_on(pool_, node_->ask(ref, m)); }
  std::string ask_error(const ActorRef& ref, Message m) {
    return run_on(pool_, error_of(node_->ask(ref, m)));
  }

  asio::thread_pool pool_{4};
  std::shared_ptr<Node> node_ = Node::standalone(pool_.get_executor());
};

TEST(ActorIdTest, PrintsThirtyTwoHexDigits) {
  EXPECT_EQ((ActorId{0x0123456789abcdefULL, 0xfULL}).to_string(),
            "0123456789abcdef000000000000000f");
  EXPECT_NE(random_actor_id(), random_actor_id());
}

TEST_F(StandaloneNodeTest, AskRoundTripThroughResolvedName) {
  ActorRef spawned = spawn("drovar/echo", std::make_unique<EchoActor>());
  std::optional<ActorRef> resolved = node_->resolve("drovar/echo");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->id, spawned.id);
  EXPECT_EQ(resolved->node_address, "");
  EXPECT_FALSE(node_->resolve("drovar/other"));

  Message reply = ask(*resolved, {"echo", std::string("\0bytes\xff", 7)});
  EXPECT_EQ(reply.type_tag, "reply");
  EXPECT_EQ(reply.bytes, std::string("\0bytes\xff", 7));
}

TEST_F(StandaloneNodeTest, ConcurrentAsksFromManyThreadsRunOneAtATimeInArrivalOrder) {
  auto log = std::make_shared<EchoLog>();
  ActorRef ref = spawn("serial", std::make_unique<EchoActor>(log));
  constexpr int kThreads = 6;
  constexpr int kAsksEach = 40;
  std::vector<std::thread> askers;
  std::atomic<int> wrong_replies{0};
  for (int t = 0; t < kThreads; ++t) {
    askers.emplace_back([&, t] {
      for (int i = 0; i < kAsksEach; ++i) {
        std::string body = std::to_string(t) + ":" + std::to_string(i);
        if (ask(ref, {"echo", body}).bytes != body) ++wrong_replies;
      }
    });
  }
  for (auto& asker : askers) asker.join();

  EXPECT_EQ(wrong_replies, 0);
  EXPECT_FALSE(log->overlapped) << "two handlers of one actor ran at the same time";
  ASSERT_EQ(log->handled.size(), static_cast<std::size_t>(kThreads * kAsksEach));
  // Each asker waits for its reply before the next ask, so its own requests
  // must have been handled in the order it sent them.
  std::vector<int> next(kThreads, 0);
  for (const std::string& body : log->handled) {
    int t = std::stoi(body.substr(0, body.find(':')));
    EXPECT_EQ(body, std::to_string(t) + ":" + std::to_string(next[t]++));
  }
}

TEST_F(StandaloneNodeTest, QueuedAsksAreHandledInArrivalOrder) {
  auto log = std::make_shared<EchoLog>();
  ActorRef ref = spawn("queue", std::make_unique<EchoActor>(log));
  run_on(pool_, [](std::shared_ptr<Node> node, ActorRef ref) -> asio::awaitable<void> {
    // The first ask holds the actor while the rest queue up behind it.
    co_await (node->ask(ref, {"sleep", "50"}) && node->ask(ref, {"echo", "a"}) &&
              node->ask(ref, {"echo", "b"}) && node->ask(ref, {"echo", "c"}));
  }(node_, ref));
  EXPECT_EQ(log->handled, (std::vector<std::string>{"50", "a", "b", "c"}));
}

class FailingStart : public EchoActor {
 public:
  asio::awaitable<void> on_start(ActorContext&) override {
    throw Error("boom").with_context("initialize worker");
    co_return;
  }
};

class CountingStart : public EchoActor {
 public:
  explicit CountingStart(std::shared_ptr<std::atomic<int>> starts) : starts_(std::move(starts)) {}
  asio::awaitable<void> on_start(ActorContext& ctx) override {
    starts_->fetch_add(1);
    co_await testing::sleep_for(10ms);
  }

 private:
  std::shared_ptr<std::atomic<int>> starts_;
};

TEST_F(StandaloneNodeTest, FailedStartHookFailsSpawnAndLeavesNameFree) {
  std::string error = run_on(pool_, error_of(node_->spawn("w", std::make_unique<FailingStart>())));
  EXPECT_EQ(error, "initialize worker: boom");
  EXPECT_FALSE(node_->resolve("w"));

  auto starts = std::make_shared<std::atomic<int>>(0);
  ActorRef ref = spawn("w", std::make_unique<CountingStart>(starts));
  EXPECT_EQ(*starts, 1);
  EXPECT_EQ(ask(ref, {"echo", "x"}).bytes, "x");
}

TEST_F(StandaloneNodeTest, DuplicateNameIsRefusedEvenWhileTheFirstIsStarting) {
  auto starts = std::make_shared<std::atomic<int>>(0);
  std::string second_error =
      run_on(pool_, [](std::shared_ptr<Node> node, auto starts) -> asio::awaitable<std::string> {
        // The second spawn runs while the first one's start hook is sleeping.
        auto [first, second] =
            co_await (node->spawn("dup", std::make_unique<CountingStart>(starts)) &&
                      error_of(node->spawn("dup", std::make_unique<CountingStart>(starts))));
        co_return second;
      }(node_, starts));
  EXPECT_EQ(second_error, "actor name dup is already registered");
  EXPECT_EQ(*starts, 1);
  EXPECT_EQ(run_on(pool_, error_of(node_->spawn("dup", std::make_unique<EchoActor>()))),
            "actor name dup is already registered");
}

TEST_F(StandaloneNodeTest, HandlerErrorReachesAskerAndActorKeepsServing) {
  ActorRef ref = spawn("flaky", std::make_unique<EchoActor>());
  EXPECT_EQ(ask_error(ref, {"fail", "x"}), "bad request");
  EXPECT_EQ(ask(ref, {"echo", "still here"}).bytes, "still here");
}

TEST_F(StandaloneNodeTest, UnknownActorIsNotRunning) {
  EXPECT_EQ(ask_error(ActorRef{random_actor_id(), "ghost", ""}, {"echo", ""}),
            "actor ghost is not running");
}

TEST_F(StandaloneNodeTest, CancelledAskLeavesActorServingAndDropsTheLateReply) {
  auto log = std::make_shared<EchoLog>();
  ActorRef ref = spawn("slow", std::make_unique<EchoActor>(log));
  auto started = std::chrono::steady_clock::now();
  bool timer_won =
      run_on(pool_, [](std::shared_ptr<Node> node, ActorRef ref) -> asio::awaitable<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        auto raced = co_await (node->ask(ref, {"sleep", "2000"}) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        co_return raced.index() == 1;
      }(node_, ref));
  EXPECT_TRUE(timer_won);
  // The race only ends once the losing ask has completed its cancellation.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  // The abandoned request still runs to its end; the next ask gets its own reply.
  EXPECT_EQ(ask(ref, {"echo", "next"}).bytes, "next");
  EXPECT_EQ(log->handled, (std::vector<std::string>{"2000", "next"}));
}

// Records the termination notices it gets; optionally fails on the first one,
// or re-watches the dead actor to hear of it again.
struct Notices {
  std::mutex mu;
  std::vector<std::pair<ActorId, std::string>> seen;
};

class Watcher : public EchoActor {
 public:
  enum class OnNotice { kRecord, kThrow, kRecordAndRewatch };
  Watcher(std::shared_ptr<Notices> notices, OnNotice mode)
      : notices_(std::move(notices)), mode_(mode) {}

  asio::awaitable<void> on_terminated(ActorContext& ctx, ActorId dead,
                                      std::string reason) override {
    if (mode_ == OnNotice::kThrow) throw Error("cannot take notice");
    bool first;
    {
      std::lock_guard lock(notices_->mu);
      first = notices_->seen.empty();
      notices_->seen.emplace_back(dead, reason);
    }
    // Watching an actor that already ended must notify at once.
    if (mode_ == OnNotice::kRecordAndRewatch && first) ctx.node().watch(ctx.self(), dead);
    co_return;
  }

 private:
  std::shared_ptr<Notices> notices_;
  OnNotice mode_;
};

TEST_F(StandaloneNodeTest, ShutdownTellsWatchersWhyEachActorStopped) {
  auto outer = std::make_shared<Notices>();
  auto inner = std::make_shared<Notices>();
  // outer watches middle, middle watches target; middle fails on its notice.
  ActorRef outer_ref =
      spawn("outer", std::make_unique<Watcher>(outer, Watcher::OnNotice::kRecordAndRewatch));
  ActorRef middle = spawn("middle", std::make_unique<Watcher>(inner, Watcher::OnNotice::kThrow));
  ActorRef target = spawn("target", std::make_unique<EchoActor>());
  node_->watch(outer_ref.id, middle.id);
  node_->watch(middle.id, target.id);

  run_on(pool_, node_->shutdown());

  std::string failed = "failed: cannot take notice";
  EXPECT_EQ(outer->seen, (std::vector<std::pair<ActorId, std::string>>{{middle.id, failed},
                                                                       {middle.id, failed}}));
  EXPECT_THROW(node_->watch(outer_ref.id, target.id), Error);
}

TEST_F(StandaloneNodeTest, WatchRejectsUnknownActors) {
  ActorRef ref = spawn("a", std::make_unique<EchoActor>());
  EXPECT_THROW(node_->watch(random_actor_id(), ref.id), Error);
  EXPECT_THROW(node_->watch(ref.id, random_actor_id()), Error);
}

TEST_F(StandaloneNodeTest, ShutdownFailsInFlightQueuedAndLaterAsks) {
  ActorRef ref = spawn("busy", std::make_unique<EchoActor>());
  auto [in_flight, queued] = run_on(
      pool_,
      [](std::shared_ptr<Node> node,
         ActorRef ref) -> asio::awaitable<std::tuple<std::string, std::string>> {
        // A handler that would sleep an hour must not hold shutdown up.
        auto stop_soon = [](std::shared_ptr<Node> node) -> asio::awaitable<std::string> {
          co_await testing::sleep_for(50ms);
          co_await node->shutdown();
          co_return std::string();
        };
        auto [a, b, c] = co_await (error_of(node->ask(ref, {"sleep", "3600000"})) &&
                                   error_of(node->ask(ref, {"echo", "queued"})) && stop_soon(node));
        co_return std::make_tuple(a, b);
      }(node_, ref));
  EXPECT_EQ(in_flight, "actor busy is not running");
  EXPECT_EQ(queued, "actor busy is not running");
  EXPECT_EQ(ask_error(ref, {"echo", "late"}), "actor busy is not running");
  EXPECT_FALSE(node_->resolve("busy"));
  EXPECT_EQ(run_on(pool_, error_of(node_->spawn("new", std::make_unique<EchoActor>()))),
            "mesh node is shut down");
  run_on(pool_, node_->shutdown());  // idempotent
}

}  // namespace
}  // namespace drovar::mesh
