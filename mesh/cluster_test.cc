// Listening nodes joined into clusters over loopback within one process, and a
// scripted peer that speaks the wire protocol by hand to break a connection.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <thread>

#include "base/log.h"
#include "mesh/ids.h"
#include "mesh/test_support.h"
#include "mesh/wire.h"

namespace drovar::mesh {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::EchoActor;
using testing::error_of;
using testing::run_on;

class ClusterTest : public ::testing::Test {
 protected:
  // Warnings show on a failure; TRESSEL_LOG=drovar_mesh=debug shows the conversation.
  static void SetUpTestSuite() { log::init_logging(false); }
  void TearDown() override {
    for (auto& node : nodes_) run_on(pool_, node->shutdown());
  }

  std::shared_ptr<Node> listen(std::optional<std::string> seed,
                               std::string address = "127.0.0.1:0") {
    auto node = run_on(pool_, Node::listen(pool_.get_executor(), address, seed));
    nodes_.push_back(node);
    return node;
  }
  ActorRef spawn(const std::shared_ptr<Node>& node, const std::string& name) {
    return run_on(pool_, node->spawn(name, std::make_unique<EchoActor>()));
  }
  std::string ask_error(const std::shared_ptr<Node>& node, const ActorRef& ref, Message m) {
    return run_on(pool_, error_of(node->ask(ref, std::move(m))));
  }

  // Nothing is assumed about how fast news spreads: poll, within a generous limit.
  static bool eventually(const std::function<bool()>& check) {
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (check()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return check();
  }

  asio::thread_pool pool_{4};
  std::vector<std::shared_ptr<Node>> nodes_;
};

// Records member-lost calls. Shared with the callback, which outlives the test
// body: the nodes only shut down (and tell of each other's leaving) afterwards.
class LostLog {
 public:
  explicit LostLog(Node& node) {
    node.on_member_lost([state = state_](const std::string& address) {
      std::lock_guard lock(state->mu);
      state->addresses.push_back(address);
    });
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(state_->mu);
    return state_->addresses;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> addresses;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(ClusterTest, NamesSpreadToEveryNodeAndAsksCrossInEveryDirection) {
  auto a = listen(std::nullopt);
  auto b = listen(a->advertised_address());
  spawn(a, "a/echo");
  spawn(b, "b/echo");
  // The third joins after names exist and spawns after joining; it reaches b
  // only through what the seed told it.
  auto c = listen(a->advertised_address());
  spawn(c, "c/echo");

  std::vector<std::shared_ptr<Node>> all = {a, b, c};
  std::vector<std::string> names = {"a/echo", "b/echo", "c/echo"};
  ASSERT_TRUE(eventually([&] {
    for (auto& node : all) {
      for (auto& name : names) {
        if (!node->resolve(name)) return false;
      }
    }
    return true;
  }));
  for (std::size_t owner = 0; owner < all.size(); ++owner) {
    for (auto& asker : all) {
      ActorRef ref = *asker->resolve(names[owner]);
      EXPECT_EQ(ref.node_address, all[owner]->advertised_address());
      std::string body = asker->advertised_address() + " -> " + names[owner];
      EXPECT_EQ(run_on(pool_, asker->ask(ref, {"echo", body})).bytes, body);
    }
  }
  EXPECT_EQ(run_on(pool_, error_of(c->spawn("b/echo", std::make_unique<EchoActor>()))),
            "actor name b/echo is already registered");
}

TEST_F(ClusterTest, RemoteFailuresReachTheAsker) {
  auto a = listen(std::nullopt);
  auto b = listen(a->advertised_address());
  ActorRef echo = spawn(b, "b/echo");
  ASSERT_TRUE(eventually([&] { return a->resolve("b/echo").has_value(); }));
  struct Case {
    ActorRef target;
    Message request;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {echo, {"fail", ""}, "bad request"},
           {{random_actor_id(), "b/ghost", b->advertised_address()},
            {"echo", ""},
            "actor b/ghost is not running"},
           {{random_actor_id(), "x", "127.0.0.1:1"}, {"echo", ""}, "node 127.0.0.1:1 unreachable"},
       }) {
    EXPECT_EQ(ask_error(a, c.target, c.request), c.error) << c.target.name;
  }
  EXPECT_EQ(run_on(pool_, a->ask(echo, {"echo", "after errors"})).bytes, "after errors");
}

TEST_F(ClusterTest, CancelledRemoteAskDropsTheLateReply) {
  auto a = listen(std::nullopt);
  auto b = listen(a->advertised_address());
  ActorRef echo = spawn(b, "b/echo");
  auto started = std::chrono::steady_clock::now();
  bool timer_won =
      run_on(pool_, [](std::shared_ptr<Node> a, ActorRef echo) -> asio::awaitable<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        auto raced = co_await (a->ask(echo, {"sleep", "300"}) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        co_return raced.index() == 1;
      }(a, echo));
  EXPECT_TRUE(timer_won);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 250ms);
  // Queued behind the abandoned request; its reply must not be taken for ours.
  EXPECT_EQ(run_on(pool_, a->ask(echo, {"echo", "mine"})).bytes, "mine");
}

TEST_F(ClusterTest, AddressesOfNodesListeningOnEveryInterface) {
  auto a = listen(std::nullopt, "0.0.0.0:0");
  std::string port = a->bound_address().substr(a->bound_address().rfind(':') + 1);
  EXPECT_EQ(a->bound_address(), "0.0.0.0:" + port);
  EXPECT_EQ(a->advertised_address(), "127.0.0.1:" + port);
  auto b = listen("127.0.0.1:" + port, "0.0.0.0:0");
  std::string b_port = b->bound_address().substr(b->bound_address().rfind(':') + 1);
  EXPECT_NE(b_port, "0");
  EXPECT_EQ(b->advertised_address(), "127.0.0.1:" + b_port);
  EXPECT_EQ(spawn(b, "b/x").node_address, b->advertised_address());
}

// A port nothing listens on: bound, then closed.
std::string closed_port_address() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
}

TEST_F(ClusterTest, JoiningFailsWhenTheSeedCannotBeReachedOrDoesNotWelcome) {
  // A listener that takes connections and closes them at once.
  asio::io_context io;
  tcp::acceptor rude(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::string rude_address = "127.0.0.1:" + std::to_string(rude.local_endpoint().port());
  std::thread rude_thread([&] {
    boost::system::error_code ec;
    tcp::socket socket = rude.accept(ec);
  });

  std::string refused = closed_port_address();
  struct Case {
    std::string seed;
    std::string error_starts;
  };
  for (const Case& c : std::vector<Case>{
           {refused, "join mesh through seed " + refused + ": Connection refused"},
           {rude_address, "join mesh through seed " + rude_address + ": no welcome"},
           {"seed.example:1", "invalid mesh address seed.example:1"},
       }) {
    std::string error =
        run_on(pool_, error_of(Node::listen(pool_.get_executor(), "127.0.0.1:0", c.seed)));
    EXPECT_EQ(error.substr(0, c.error_starts.size()), c.error_starts) << error;
  }
  rude_thread.join();
  EXPECT_THROW(run_on(pool_, Node::listen(pool_.get_executor(), "localhost:0", std::nullopt)),
               Error);
}

TEST_F(ClusterTest, ShutdownLeavesTheClusterAndFailsAsksWaitingOnIt) {
  auto a = listen(std::nullopt);
  auto b = listen(a->advertised_address());
  auto c = listen(a->advertised_address());
  ActorRef slow = spawn(b, "b/slow");
  spawn(c, "c/echo");
  ASSERT_TRUE(eventually([&] { return a->resolve("b/slow") && c->resolve("b/slow"); }));
  LostLog lost_on_a(*a);
  LostLog lost_on_c(*c);

  std::string pending =
      run_on(pool_, [](auto a, auto b, ActorRef slow) -> asio::awaitable<std::string> {
        auto shut_down_soon = [](std::shared_ptr<Node> b) -> asio::awaitable<void> {
          co_await testing::sleep_for(100ms);
          co_await b->shutdown();
        };
        // Waits for both; the ask's error is what it yields.
        co_return co_await (error_of(a->ask(slow, {"sleep", "600000"})) && shut_down_soon(b));
      }(a, b, *a->resolve("b/slow")));
  EXPECT_EQ(pending, "actor b/slow is not running");

  std::string gone = b->advertised_address();
  EXPECT_TRUE(eventually([&] { return !a->resolve("b/slow") && !c->resolve("b/slow"); }));
  EXPECT_TRUE(
      eventually([&] { return lost_on_a.seen().size() == 1 && lost_on_c.seen().size() == 1; }));
  EXPECT_EQ(lost_on_a.seen(), std::vector<std::string>{gone});
  EXPECT_EQ(lost_on_c.seen(), std::vector<std::string>{gone});
  // Registered after the loss, a callback still hears of it.
  LostLog late_on_c(*c);
  EXPECT_EQ(late_on_c.seen(), std::vector<std::string>{gone});
  // The rest of the cluster carries on.
  EXPECT_EQ(run_on(pool_, a->ask(*a->resolve("c/echo"), {"echo", "still"})).bytes, "still");
  EXPECT_EQ(ask_error(a, slow, {"echo", ""}), "node " + gone + " unreachable");
}

// A seed scripted by hand: welcomes one joiner with a registry holding one
// actor of its own, waits for an ask to it, then drops the connection and
// stops listening, as a crashed process would.
class ScriptedSeed {
 public:
  ScriptedSeed() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    address_ = "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedSeed() { thread_.join(); }
  const std::string& address() const { return address_; }

 private:
  Frame read(tcp::socket& socket) {
    unsigned char header[kFrameHeaderBytes];
    asio::read(socket, asio::buffer(header));
    std::string body(decode_frame_length(header), '\0');
    asio::read(socket, asio::buffer(body));
    return decode_frame_body(body);
  }
  void serve() {
    tcp::socket socket = acceptor_.accept();
    EXPECT_EQ(read(socket).kind, FrameKind::kJoin);
    NodeId self{~0ull, ~0ull};
    asio::write(socket, asio::buffer(encode_frame({.kind = FrameKind::kWelcome,
                                                   .sender = self,
                                                   .names = {{"seed/actor", {1, 2}, self}}})));
    while (read(socket).kind != FrameKind::kAsk) {
    }
    acceptor_.close();
    socket.close();
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string address_;
  std::thread thread_;
};

TEST_F(ClusterTest, BrokenConnectionFailsPendingAskAndLosesTheMember) {
  ScriptedSeed seed;
  auto node = listen(seed.address());
  LostLog lost(*node);
  std::optional<ActorRef> ref = node->resolve("seed/actor");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->node_address, seed.address());

  EXPECT_EQ(ask_error(node, *ref, {"echo", "never answered"}),
            "node " + seed.address() + " unreachable");
  // Reconnecting fails, so the member is given up and its names go with it.
  EXPECT_TRUE(eventually([&] { return lost.seen().size() == 1; }));
  EXPECT_EQ(lost.seen(), std::vector<std::string>{seed.address()});
  EXPECT_FALSE(node->resolve("seed/actor"));
}

}  // namespace
}  // namespace drovar::mesh
