#include "scheduler/slot_scheduler.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/log.h"

namespace drovar {
namespace {
namespace asio = boost::asio;

using Placement = SlotScheduler::Placement;
constexpr std::uint64_t kMax = UINT64_MAX;

// Placements run on a single-threaded io_context that the test polls, so each
// step of a scenario is observable: a placement still waiting has no result.
class SlotSchedulerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    unsetenv(log::kFilterVariable);
    log::init_logging(false);
  }

  std::future<Placement> place(const std::shared_ptr<SlotScheduler>& s,
                               std::optional<std::size_t> sticky = std::nullopt,
                               CancelToken job = CancelToken()) {
    auto f = asio::co_spawn(io_, s->place(sticky, std::move(job)), asio::use_future);
    run_ready();
    return f;
  }

  // Runs whatever can run now. The context stops whenever it runs out of
  // work, so it is restarted first.
  void run_ready() {
    io_.restart();
    io_.poll();
  }

  // The result of a placement that has finished by now, or nothing.
  std::optional<Placement> result(std::future<Placement>& f) {
    run_ready();
    if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

  // The slot of a finished Placed result; -1 for anything else.
  long placed_slot(std::future<Placement>& f) {
    auto r = result(f);
    if (!r) return -1;
    auto* placed = std::get_if<SlotScheduler::Placed>(&*r);
    if (!placed) return -1;
    std::size_t slot = placed->guard.slot();
    held_.push_back(std::move(placed->guard));
    return static_cast<long>(slot);
  }

  asio::io_context io_;
  // Guards of finished placements, kept so their slots stay taken.
  std::vector<SlotScheduler::SlotGuard> held_;
};

// Lines of captured log output that contain `text`.
int lines_with(const std::string& log, std::string_view text) {
  int n = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

TEST_F(SlotSchedulerTest, LeastLoadedAcquireOrder) {
  struct Case {
    const char* name;
    std::size_t slots;
    std::uint64_t capacity;
    std::vector<std::size_t> taken;        // acquired before the sequence
    std::vector<std::size_t> quarantined;  // forced before the sequence
    std::vector<std::optional<std::size_t>> expected;
  };
  const Case cases[] = {
      {"loads 1,0,0", 3, 1, {0}, {}, {1, 2, std::nullopt}},
      {"all free fill in index order", 4, 1, {}, {}, {0, 1, 2, 3, std::nullopt}},
      {"capacity 2 spreads before stacking", 3, 2, {}, {}, {0, 1, 2, 0, 1, 2, std::nullopt}},
      {"ties go to the lower index", 3, 3, {1, 2, 2}, {}, {0, 0, 1, 0, 1, 2, std::nullopt}},
      {"quarantined slots are skipped", 3, 1, {}, {1}, {0, 2, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = SlotScheduler::create(c.slots, c.capacity);
    for (std::size_t slot : c.taken) ASSERT_TRUE(s->try_acquire(slot));
    for (std::size_t slot : c.quarantined) s->force_quarantine(slot);
    for (const auto& want : c.expected) EXPECT_EQ(s->try_acquire_least_loaded(), want);
  }
}

TEST_F(SlotSchedulerTest, TryAcquireStopsAtCapacityRangeAndQuarantine) {
  auto s = SlotScheduler::create(2, 2);
  EXPECT_TRUE(s->try_acquire(1));
  EXPECT_TRUE(s->try_acquire(1));
  EXPECT_FALSE(s->try_acquire(1));
  EXPECT_FALSE(s->try_acquire(2));
  s->force_quarantine(0);
  EXPECT_FALSE(s->try_acquire(0));
  EXPECT_EQ(s->loads_snapshot(), (std::vector<std::uint64_t>{0, 2}));
  s->release(1);
  EXPECT_EQ(s->loads_snapshot(), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_TRUE(s->try_acquire(1));
}

TEST_F(SlotSchedulerTest, ZeroSizesBecomeOne) {
  auto s = SlotScheduler::create(0, 0, 0);
  EXPECT_EQ(s->slot_count(), 1u);
  EXPECT_EQ(s->capacity(), 1u);
  EXPECT_TRUE(s->try_acquire(0));
  EXPECT_FALSE(s->try_acquire(0));
  s->record_infra_failure(0);
  EXPECT_TRUE(s->is_quarantined(0));
}

TEST_F(SlotSchedulerTest, CapacityIsHealthySlotsTimesPerSlotCapacity) {
  struct Case {
    std::size_t slots;
    std::uint64_t per_slot;
    std::size_t quarantined;  // the first n slots
    std::uint64_t expected;
  };
  const Case cases[] = {
      {4, 1, 1, 3}, {4, 1, 4, 1},                                              // never 0
      {3, 2, 0, 6}, {2, kMax, 0, kMax}, {3, std::uint64_t{1} << 63, 1, kMax},  // 2 × 2^63 saturates
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.slots << "x" << c.per_slot << " -" << c.quarantined);
    auto s = SlotScheduler::create(c.slots, c.per_slot);
    for (std::size_t i = 0; i < c.quarantined; ++i) s->force_quarantine(i);
    EXPECT_EQ(s->healthy_count(), c.slots - c.quarantined);
    EXPECT_EQ(s->capacity(), c.expected);
  }
}

TEST_F(SlotSchedulerTest, FailuresInARowQuarantineOnceAndASuccessRestartsTheCount) {
  auto s = SlotScheduler::create(2, 1);
  ::testing::internal::CaptureStderr();
  s->record_infra_failure(0);
  s->record_infra_failure(0);
  s->record_success(0);
  s->record_infra_failure(0);
  s->record_infra_failure(0);
  EXPECT_FALSE(s->is_quarantined(0));
  s->record_infra_failure(0);
  EXPECT_TRUE(s->is_quarantined(0));
  s->record_infra_failure(0);
  s->force_quarantine(0);
  s->record_success(0);  // a quarantine is never lifted
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(s->is_quarantined(0));
  EXPECT_FALSE(s->is_quarantined(1));
  EXPECT_EQ(lines_with(log, "quarantining"), 1) << log;
  EXPECT_EQ(lines_with(log,
                       "tressel_drovar::scheduler: quarantining slot after consecutive infra "
                       "failures slot=0 failures=3"),
            1)
      << log;
}

TEST_F(SlotSchedulerTest, ForcedQuarantineIsAnnouncedOnceWhoeverComesFirst) {
  auto s = SlotScheduler::create(2, 1);
  ::testing::internal::CaptureStderr();
  s->force_quarantine(1);
  s->force_quarantine(1);
  for (int i = 0; i < 3; ++i) s->record_infra_failure(1);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_with(log, "quarantining"), 1) << log;
  EXPECT_EQ(
      lines_with(log, " warning tressel_drovar::scheduler: quarantining slot (forced) slot=1"), 1)
      << log;
}

TEST_F(SlotSchedulerTest, ThresholdIsTheFailureThatQuarantines) {
  for (std::uint64_t threshold : {1, 2, 5}) {
    SCOPED_TRACE(threshold);
    auto s = SlotScheduler::create(1, 1, threshold);
    for (std::uint64_t i = 1; i < threshold; ++i) s->record_infra_failure(0);
    EXPECT_FALSE(s->is_quarantined(0));
    s->record_infra_failure(0);
    EXPECT_TRUE(s->is_quarantined(0));
  }
}

TEST_F(SlotSchedulerTest, OutOfRangeSlotsAreInertAndCountAsQuarantined) {
  auto s = SlotScheduler::create(2, 1);
  ::testing::internal::CaptureStderr();
  s->release(2);
  for (int i = 0; i < 3; ++i) s->record_infra_failure(7);
  s->record_success(7);
  s->force_quarantine(2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(s->is_quarantined(2));
  EXPECT_EQ(s->healthy_count(), 2u);
  EXPECT_EQ(s->loads_snapshot(), (std::vector<std::uint64_t>{0, 0}));
  auto sticky = place(s, 7);
  auto r = result(sticky);
  ASSERT_TRUE(r);
  ASSERT_TRUE(std::holds_alternative<SlotScheduler::StickyQuarantined>(*r));
  EXPECT_EQ(std::get<SlotScheduler::StickyQuarantined>(*r).slot, 7u);
}

// An unbalanced release must not wrap the load round to 2^64 - 1, which
// would make the slot look full for the rest of the run.
TEST_F(SlotSchedulerTest, ReleaseOfAnIdleSlotLeavesItIdle) {
  auto s = SlotScheduler::create(1, 1);
  s->release(0);
  EXPECT_EQ(s->loads_snapshot(), (std::vector<std::uint64_t>{0}));
  EXPECT_TRUE(s->try_acquire(0));
  EXPECT_FALSE(s->try_acquire(0));
}

TEST_F(SlotSchedulerTest, SlotGuardReleasesExactlyOnce) {
  auto s = SlotScheduler::create(1, 3);
  auto first = place(s);
  ASSERT_EQ(placed_slot(first), 0);
  {
    SlotScheduler::SlotGuard moved = std::move(held_.back());
    held_.pop_back();
    EXPECT_EQ(s->loads_snapshot()[0], 1u);  // the moved-from guard gave nothing back
    moved.release();
    EXPECT_EQ(s->loads_snapshot()[0], 0u);
    ASSERT_TRUE(s->try_acquire(0));  // someone else's load
  }
  EXPECT_EQ(s->loads_snapshot()[0], 1u);  // the destructor did not release again

  auto a = place(s);
  auto b = place(s);
  ASSERT_EQ(placed_slot(a), 0);
  ASSERT_EQ(placed_slot(b), 0);
  EXPECT_EQ(s->loads_snapshot()[0], 3u);
  held_[0] = std::move(held_[1]);  // assignment releases what the target held
  EXPECT_EQ(s->loads_snapshot()[0], 2u);
  held_.clear();
  EXPECT_EQ(s->loads_snapshot()[0], 1u);
}

TEST_F(SlotSchedulerTest, PlacementWaitsForARelease) {
  auto s = SlotScheduler::create(3, 1);
  ASSERT_TRUE(s->try_acquire(0));
  auto first = place(s);
  auto second = place(s);
  auto third = place(s);
  EXPECT_EQ(placed_slot(first), 1);
  EXPECT_EQ(placed_slot(second), 2);
  EXPECT_FALSE(result(third));
  s->release(0);
  EXPECT_EQ(placed_slot(third), 0);
}

// Every waiter is woken by a release; the one that loses the slot waits again
// and gets the next one.
TEST_F(SlotSchedulerTest, WaiterThatLosesTheSlotWaitsForTheNextRelease) {
  auto s = SlotScheduler::create(1, 1);
  ASSERT_TRUE(s->try_acquire(0));
  auto a = place(s);
  auto b = place(s);
  s->release(0);
  EXPECT_EQ(placed_slot(a), 0);
  EXPECT_FALSE(result(b));
  held_.clear();
  EXPECT_EQ(placed_slot(b), 0);
}

TEST_F(SlotSchedulerTest, StickyPlacementUsesOnlyItsSlot) {
  struct Case {
    const char* name;
    std::function<void(SlotScheduler&)> then;
    std::size_t expected_index;  // in Placement
  };
  const Case cases[] = {
      {"slot released", [](SlotScheduler& s) { s.release(0); }, 0},
      {"slot forced into quarantine", [](SlotScheduler& s) { s.force_quarantine(0); }, 3},
      {"slot quarantined by failures",
       [](SlotScheduler& s) {
         for (int i = 0; i < 3; ++i) s.record_infra_failure(0);
       },
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = SlotScheduler::create(3, 1);
    ASSERT_TRUE(s->try_acquire(0));
    ASSERT_TRUE(s->try_acquire(1));
    auto sticky = place(s, 0);
    s->release(1);  // wakes the placement, which must not take slot 1 or 2
    EXPECT_FALSE(result(sticky));
    EXPECT_EQ(s->loads_snapshot(), (std::vector<std::uint64_t>{1, 0, 0}));
    c.then(*s);
    auto r = result(sticky);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->index(), c.expected_index);
    if (auto* placed = std::get_if<SlotScheduler::Placed>(&*r)) EXPECT_EQ(placed->guard.slot(), 0u);
    if (auto* lost = std::get_if<SlotScheduler::StickyQuarantined>(&*r)) EXPECT_EQ(lost->slot, 0u);
  }
}

TEST_F(SlotSchedulerTest, LastQuarantineFailsWaitingAndNewPlacements) {
  auto s = SlotScheduler::create(2, 1);
  ASSERT_TRUE(s->try_acquire(0));
  ASSERT_TRUE(s->try_acquire(1));
  ::testing::internal::CaptureStderr();
  auto a = place(s);
  auto b = place(s);
  for (int i = 0; i < 3; ++i) s->record_infra_failure(0);
  EXPECT_FALSE(result(a));  // slot 1 is still healthy
  s->force_quarantine(1);
  auto ra = result(a);
  auto rb = result(b);
  auto c = place(s);
  auto rc = result(c);
  std::string log = ::testing::internal::GetCapturedStderr();
  for (auto* r : {&ra, &rb, &rc}) {
    ASSERT_TRUE(*r);
    EXPECT_TRUE(std::holds_alternative<SlotScheduler::AllQuarantined>(**r));
  }
  EXPECT_EQ(lines_with(log,
                       " error tressel_drovar::scheduler: all slots quarantined; placement "
                       "fail-fast\n"),
            3)
      << log;
}

TEST_F(SlotSchedulerTest, CancelledJobEndsPlacementsEvenWhenASlotIsFree) {
  auto s = SlotScheduler::create(1, 1);
  CancelToken cancelled;
  cancelled.cancel();
  auto at_once = place(s, std::nullopt, cancelled);
  auto r = result(at_once);
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<SlotScheduler::PlacementCancelled>(*r));

  ASSERT_TRUE(s->try_acquire(0));
  CancelToken job;
  auto waiting = place(s, std::nullopt, job);
  auto waiting_sticky = place(s, 0, job);
  // Both wake-ups land before the placements run again: the token wins.
  s->release(0);
  job.cancel();
  for (auto* f : {&waiting, &waiting_sticky}) {
    auto rr = result(*f);
    ASSERT_TRUE(rr);
    EXPECT_TRUE(std::holds_alternative<SlotScheduler::PlacementCancelled>(*rr));
  }
  EXPECT_EQ(s->loads_snapshot()[0], 0u);
}

}  // namespace
}  // namespace drovar
