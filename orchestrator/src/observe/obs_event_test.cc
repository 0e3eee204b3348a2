#include "observe/obs_event.h"

#include <gtest/gtest.h>

namespace drovar {
namespace {

InflightView view(std::string id, std::uint64_t slot, std::uint64_t elapsed) {
  return InflightView{std::move(id), slot, "w" + std::to_string(slot), Phase::kRunning, elapsed, 0};
}

TEST(ObsLines, EveryLineKeepsItsExactSpacing) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {queued_line("t1", 3), "queued   t1  queue=3"},
      {assigned_line("t1", "w3", {1, 0, 2, 1}, 0), "assigned t1 → w3  loads=[1, 0, 2, 1] queue=0"},
      {running_line("t1", "w3"), "running  t1 on w3"},
      {finished_line("t1", "w3", 1250, true, false, std::nullopt), "finished t1 on w3  1250ms ok"},
      {finished_line("t1", "w0", 7, false, false, "boom"), "finished t1 on w0  7ms fail err=boom"},
      {finished_line("t1", "w0", 7, false, false, "boom\nTraceback (most recent call last):\n"),
       "finished t1 on w0  7ms fail err=boom"},
      {finished_line("t1", std::nullopt, std::nullopt, false, true, "cancelled"),
       "finished t1 on ?  ? cancelled err=cancelled"},
      {finished_line("t1", "w3", 1250, true, false, std::nullopt, TaskCost{900'000, 340ull << 20}),
       "finished t1 on w3  1250ms ok cpu 0.9s peak 340 MiB"},
      {finished_line("t1", "w0", 7, false, false, "boom", TaskCost{12'000, 20ull << 20}),
       "finished t1 on w0  7ms fail cpu 0.0s peak 20 MiB err=boom"},
      {fleet_line({}, 2, {}), "fleet    loads=[] queue=2 inflight=0 []"},
      {fleet_line({1, 1}, 0, {view("a", 0, 5), view("b", 1, 12)}),
       "fleet    loads=[1, 1] queue=0 inflight=2 [a@w0:5ms, b@w1:12ms]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ObsLines, FleetLineShowsFourViewsAndCountsTheRest) {
  std::vector<InflightView> six;
  for (int i = 0; i < 6; ++i) six.push_back(view("t" + std::to_string(i), i, 1));
  EXPECT_EQ(fleet_line({1, 1, 1, 1, 1, 1}, 0, six),
            "fleet    loads=[1, 1, 1, 1, 1, 1] queue=0 inflight=6 "
            "[t0@w0:1ms, t1@w1:1ms, t2@w2:1ms, t3@w3:1ms +2]");
}

TEST(ObsPhase, CancelledWinsThenOkDecides) {
  EXPECT_EQ(to_string(finished_phase(true, false)), "finished");
  EXPECT_EQ(to_string(finished_phase(false, false)), "failed");
  EXPECT_EQ(to_string(finished_phase(true, true)), "cancelled");
  EXPECT_EQ(to_string(finished_phase(false, true)), "cancelled");
}

TEST(ObsEventJson, KeysFollowTheFixedOrderAndAbsentOnesAreLeftOut) {
  ObsEvent e;
  e.kind = "task.finished";
  e.ts = 1.5;
  e.error = "boom";
  e.queued = 0;
  e.loads = std::vector<std::uint64_t>{0, 1};
  e.ok = false;
  e.phase = Phase::kFailed;
  e.attempt = 0;  // present although zero
  e.worker_id = "w1";
  e.worker = 1;
  e.task_id = "t";
  e.duration_ms = 9;
  e.elapsed_ms = 9;
  e.peak_rss_bytes = 4096;
  e.cpu_ms = 0;  // present although zero
  EXPECT_EQ(to_compact(e.to_json()),
            R"({"kind":"task.finished","ts":1.5,"task_id":"t","worker":1,"worker_id":"w1",)"
            R"("attempt":0,"phase":"failed","ok":false,"duration_ms":9,"elapsed_ms":9,)"
            R"("loads":[0,1],"queued":0,"error":"boom","cpu_ms":0,"peak_rss_bytes":4096})");

  ObsEvent snapshot;
  snapshot.kind = "fleet.snapshot";
  snapshot.ts = 2;
  snapshot.loads = std::vector<std::uint64_t>{};
  snapshot.inflight = std::vector<InflightView>{view("a", 0, 5)};
  snapshot.queued = 1;
  snapshot.slot_rss_bytes = std::vector<std::optional<std::uint64_t>>{7, std::nullopt};
  EXPECT_EQ(to_compact(snapshot.to_json()),
            R"({"kind":"fleet.snapshot","ts":2.0,"loads":[],"inflight":[{"task_id":"a","worker":0,)"
            R"("worker_id":"w0","phase":"running","elapsed_ms":5,"attempt":0}],"queued":1,)"
            R"("slot_rss_bytes":[7,null]})");
}

}  // namespace
}  // namespace drovar
