#include "runtime/slot_resolution.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include "mesh/test_support.h"

namespace drovar {
namespace {

using namespace std::chrono_literals;
using mesh::testing::EchoActor;
using mesh::testing::error_of;
using mesh::testing::run_on;
using mesh::testing::sleep_for;

class SlotResolutionTest : public ::testing::Test {
 protected:
  boost::asio::thread_pool pool_{2};
  std::shared_ptr<mesh::Node> node_ = mesh::Node::standalone(pool_.get_executor());
  JobToken job_;

  void spawn(std::string name) {
    run_on(pool_,
           [](std::shared_ptr<mesh::Node> node, std::string name) -> boost::asio::awaitable<void> {
             co_await node->spawn(name, std::make_unique<EchoActor>());
           }(node_, name));
  }
  ~SlotResolutionTest() override { run_on(pool_, node_->shutdown()); }
};

TEST_F(SlotResolutionTest, WaitsForLateNamesAndKeepsListOrder) {
  spawn("b");
  auto late = [](std::shared_ptr<mesh::Node> node) -> boost::asio::awaitable<void> {
    co_await sleep_for(400ms);
    co_await node->spawn("a", std::make_unique<EchoActor>());
  };
  boost::asio::co_spawn(boost::asio::make_strand(pool_), late(node_), boost::asio::detached);
  auto slots = run_on(pool_, resolve_expected_slots(node_, {"a", "b"}, 5s, job_));
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0].ref.name, "a");
  EXPECT_EQ(slots[0].flat, 0u);
  EXPECT_EQ(slots[1].ref.name, "b");
  EXPECT_EQ(slots[1].flat, 1u);
}

TEST_F(SlotResolutionTest, NamesExactlyTheMissingOnesAfterTheDeadline) {
  spawn("drovar/worker/0/slot/0");
  auto error = run_on(
      pool_,
      error_of(resolve_expected_slots(
          node_, {"drovar/worker/0/slot/0", "drovar/worker/1/slot/0", "drovar/worker/2/slot/0"},
          700ms, job_)));
  EXPECT_EQ(error,
            "timed out waiting for workers: missing [\"drovar/worker/1/slot/0\", "
            "\"drovar/worker/2/slot/0\"]");
}

TEST_F(SlotResolutionTest, CancelledJobStopsTheWait) {
  job_.cancel();
  auto error = run_on(pool_, error_of(resolve_expected_slots(node_, {"gone"}, 60s, job_)));
  EXPECT_EQ(error, "interrupted while waiting for workers: missing [\"gone\"]");
}

}  // namespace
}  // namespace drovar
