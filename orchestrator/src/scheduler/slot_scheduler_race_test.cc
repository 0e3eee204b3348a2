// Placement under real threads: the interleavings that a single-threaded
// scenario cannot produce, repeated often enough to hit the narrow windows.
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "scheduler/slot_scheduler.h"

namespace drovar {
namespace {
namespace asio = boost::asio;

using Placement = SlotScheduler::Placement;
constexpr auto kHang = std::chrono::seconds(10);

// Busy-waits a little, to move a thread's next step around in time.
void spin(unsigned rounds) {
  for (volatile unsigned i = 0; i < rounds; i = i + 1) {
  }
}

TEST(SlotSchedulerRace, LoadNeverExceedsCapacityAndNoPlacementHangs) {
  constexpr std::size_t kSlots = 3;
  constexpr std::uint64_t kCapacity = 2;
  constexpr int kTasks = 8;
  constexpr int kCycles = 1500;
  auto s = SlotScheduler::create(kSlots, kCapacity);
  std::array<std::atomic<std::uint64_t>, kSlots> in_use{};
  std::atomic<int> over_capacity{0};
  asio::thread_pool pool(4);

  auto task = [&](int id) -> asio::awaitable<void> {
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      // Every other placement is pinned, so sticky placements compete too.
      std::optional<std::size_t> sticky;
      if (cycle % 2 == 0) sticky = static_cast<std::size_t>(id) % kSlots;
      Placement p = co_await s->place(sticky, CancelToken());
      auto& guard = std::get<SlotScheduler::Placed>(p).guard;
      if (++in_use[guard.slot()] > kCapacity) ++over_capacity;
      // Hold the slot across a suspension so that holders overlap.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      --in_use[guard.slot()];
      guard.release();
    }
  };
  std::vector<std::future<void>> done;
  for (int id = 0; id < kTasks; ++id)
    done.push_back(asio::co_spawn(pool, task(id), asio::use_future));
  for (auto& d : done) ASSERT_EQ(d.wait_for(kHang), std::future_status::ready) << "hung";
  for (auto& d : done) d.get();
  EXPECT_EQ(over_capacity.load(), 0);
  EXPECT_EQ(s->loads_snapshot(), std::vector<std::uint64_t>(kSlots, 0));
}

// Two placements race for the only slot while its holder gives it back: the
// releases land at varying points of the other placement's attempt-then-wait,
// and a loser must still be woken when the winner releases.
TEST(SlotSchedulerRace, LoserOfTheLastSlotIsWokenByTheRelease) {
  asio::thread_pool pool(2);
  std::minstd_rand random(7);
  for (int i = 0; i < 3000; ++i) {
    auto s = SlotScheduler::create(1, 1);
    ASSERT_TRUE(s->try_acquire(0));
    auto place_and_release = [s](unsigned hold) -> asio::awaitable<void> {
      Placement p = co_await s->place(std::nullopt, CancelToken());
      spin(hold);
      std::get<SlotScheduler::Placed>(p).guard.release();
    };
    auto a = asio::co_spawn(pool, place_and_release(random() % 200), asio::use_future);
    auto b = asio::co_spawn(pool, place_and_release(random() % 200), asio::use_future);
    spin(random() % 400);
    s->release(0);
    ASSERT_EQ(a.wait_for(kHang), std::future_status::ready) << "iteration " << i;
    ASSERT_EQ(b.wait_for(kHang), std::future_status::ready) << "iteration " << i;
    a.get();
    b.get();
    EXPECT_EQ(s->loads_snapshot()[0], 0u);
  }
}

// An event from another thread ends every placement waiting on busy slots,
// whether the placements are already waiting or still making their attempt.
TEST(SlotSchedulerRace, EventFromAnotherThreadEndsEveryWaitingPlacement) {
  struct Case {
    const char* name;
    std::optional<std::size_t> sticky;
    std::function<void(SlotScheduler&, const CancelToken&)> event;
    std::size_t expected_index;  // in Placement
  };
  const Case cases[] = {
      {"last quarantine", std::nullopt,
       [](SlotScheduler& s, const CancelToken&) {
         s.force_quarantine(1);
         for (int i = 0; i < 3; ++i) s.record_infra_failure(0);
       },
       2},
      {"sticky slot quarantined", 1,
       [](SlotScheduler& s, const CancelToken&) { s.force_quarantine(1); }, 3},
      {"job cancelled", std::nullopt, [](SlotScheduler&, const CancelToken& job) { job.cancel(); },
       1},
      {"job cancelled, sticky", 0, [](SlotScheduler&, const CancelToken& job) { job.cancel(); }, 1},
  };
  asio::thread_pool pool(2);
  std::minstd_rand random(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 500; ++i) {
      auto s = SlotScheduler::create(2, 1);
      ASSERT_TRUE(s->try_acquire(0));
      ASSERT_TRUE(s->try_acquire(1));
      CancelToken job;
      std::vector<std::future<Placement>> waiting;
      for (int w = 0; w < 3; ++w) {
        waiting.push_back(asio::co_spawn(pool, s->place(c.sticky, job), asio::use_future));
      }
      spin(random() % 400);
      c.event(*s, job);
      for (auto& f : waiting) {
        ASSERT_EQ(f.wait_for(kHang), std::future_status::ready) << "iteration " << i;
        EXPECT_EQ(f.get().index(), c.expected_index);
      }
    }
  }
}

}  // namespace
}  // namespace drovar
