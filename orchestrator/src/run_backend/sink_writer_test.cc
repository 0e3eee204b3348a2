#include "run_backend/sink_writer.h"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "coordination/coordination_test_support.h"
#include "run_backend/run_backend.h"

namespace drovar {
namespace {
namespace asio = boost::asio;

class SinkWriterTest : public testing::StoreFixture {
 protected:
  // Hands `results` over in order, then finishes the writer; the finishing
  // error, or "(no error)".
  std::string write_all(const std::shared_ptr<SinkWriter>& writer,
                        std::vector<TaskResult> results) {
    return failure_of([](std::shared_ptr<SinkWriter> writer,
                         std::vector<TaskResult> results) -> asio::awaitable<void> {
      for (auto& r : results) co_await writer->submit(std::move(r));
      co_await writer->finish();
    }(writer, std::move(results)));
  }
};

TEST(SinkQueue, CapacityIsTwiceTheCapAtLeastSixteen) {
  EXPECT_EQ(sink_queue_capacity(0), 16u);
  EXPECT_EQ(sink_queue_capacity(4), 16u);
  EXPECT_EQ(sink_queue_capacity(20), 40u);
  EXPECT_EQ(sink_queue_capacity(UINT64_MAX), SIZE_MAX);
}

TEST_F(SinkWriterTest, FencedResultsAreCountedAndNeverReachTheStreams) {
  auto coordinator = open_coordinator();
  auto checkpoint = std::make_shared<CheckpointState>(sink_dir());
  auto done = std::make_shared<DoneSet>(TaskIdSet{"a", "b", "c"});
  auto writer = SinkWriter::start(io_.get_executor(),
                                  {.coordinator = coordinator,
                                   .checkpoint = checkpoint,
                                   .done = done,
                                   .pool = &pool_},
                                  16);
  LeaseGrant a = std::get<LeaseGrant>(run(coordinator->acquire_lease("a")));
  LeaseGrant b = std::get<LeaseGrant>(run(coordinator->acquire_lease("b")));
  LeaseGrant c = std::get<LeaseGrant>(run(coordinator->acquire_lease("c")));
  // Someone else takes a and b over while their results are on the way.
  run(store_.client->takeover_lease(a.run_id, "a", "thief", 60000));
  run(store_.client->takeover_lease(b.run_id, "b", "thief", 60000));

  EXPECT_EQ(write_all(writer, {result_for("a", a, true), result_for("c", c, true),
                               result_for("b", b, false)}),
            "sink persist: sink persist failed for 2 result(s); first: a: Run result attempt "
            "attempt-a-1 no longer owns lease epoch 1");
  EXPECT_EQ(lines_of("a"), 0u);
  EXPECT_EQ(lines_of("b", kFailureStream), 0u);
  EXPECT_EQ(lines_of("c"), 1u);
  // Every Run's lease is let go, fenced or not; fenced ids may run again.
  EXPECT_EQ(coordinator->live_keepers(), 0u);
  EXPECT_EQ(done->snapshot(), TaskIdSet{"c"});
  CheckpointProgress progress = checkpoint->snapshot();
  EXPECT_EQ(progress.ok, 1u);
  EXPECT_EQ(progress.fail, 0u);
}

TEST_F(SinkWriterTest, SubmitAfterTheWriterEndedIsRefused) {
  auto writer = SinkWriter::start(io_.get_executor(),
                                  {open_coordinator(), std::make_shared<CheckpointState>(sink_dir()),
                                   std::make_shared<DoneSet>(), &pool_},
                                  16);
  EXPECT_EQ(write_all(writer, {}), "(no error)");
  EXPECT_EQ(failure_of(writer->submit(TaskResult::success("late", OrderedJson(1), "w", 1.0))),
            "sink writer closed; cannot enqueue");
}

TEST(InMemoryBackend, RunsAtEpochOneUnderTheJobTokenAndEachIdOnce) {
  asio::io_context io;
  CancelToken job;
  InMemoryBackend backend("job", job);
  auto grant = asio::co_spawn(io, backend.acquire("t/1"), asio::use_future);
  auto first = asio::co_spawn(io, backend.claim("t/1"), asio::use_future);
  auto again = asio::co_spawn(io, backend.claim("t/1"), asio::use_future);
  io.run();
  LeaseGrant lease = std::get<LeaseGrant>(grant.get());
  EXPECT_EQ(lease.run_id, "drovar-job-t~2f1");
  EXPECT_EQ(lease.epoch, 1u);
  EXPECT_TRUE(first.get());
  EXPECT_FALSE(again.get()) << "a repeated id runs once";
  job.cancel();
  EXPECT_TRUE(lease.run_token.is_cancelled());
}

// Resume and reconciliation settle ids before the loop starts: those, and
// ids repeated in the plan, are skips in the checkpoint, never dispatches.
TEST_F(SinkWriterTest, DurableBackendSkipsSettledAndRepeatedIds) {
  auto checkpoint = std::make_shared<CheckpointState>(sink_dir());
  DurableBackend backend(nullptr, nullptr, checkpoint,
                         std::make_shared<DoneSet>(TaskIdSet{"settled"}), pool_);
  std::vector<bool> claimed;
  for (const char* id : {"settled", "new", "new"}) {
    claimed.push_back(run(backend.claim(id)));
  }
  EXPECT_EQ(claimed, (std::vector<bool>{false, true, false}));
  CheckpointProgress progress = checkpoint->snapshot();
  EXPECT_EQ(progress.skipped, 2u);
  EXPECT_EQ(progress.dispatched, 1u);
}

}  // namespace
}  // namespace drovar
