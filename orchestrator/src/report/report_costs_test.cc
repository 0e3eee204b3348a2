#include "report/report_costs.h"

#include <gtest/gtest.h>

#include <sstream>

#include "report/report_input.h"

namespace drovar {
namespace {

std::string finished(const std::string& id, const std::string& worker, int cpu, int peak,
                     double ts = 10) {
  return R"({"kind":"task.finished","ts":)" + std::to_string(ts) + R"(,"task_id":")" + id +
         R"(","worker":0,"worker_id":")" + worker + R"(","ok":true,"duration_ms":5,"cpu_ms":)" +
         std::to_string(cpu) + R"(,"peak_rss_bytes":)" + std::to_string(peak) + "}";
}

std::vector<std::string> ids(const Json& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r["id"]);
  return out;
}

TEST(ReportCosts, TopTasksAndSlotMemoryFromTheEvents) {
  CostCollector c;
  for (const std::string& line : {
           std::string(R"({"kind":"fleet.snapshot","ts":100,"loads":[1,0],"slot_rss_bytes":[100,null]})"),
           finished("a", "w0", 500, 10),
           finished("b", "w1", 100, 900),
           std::string("not json"),
           std::string(R"({"kind":"task.finished","ts":1,"task_id":"never-ran","ok":false})"),
           std::string(R"({"kind":"fleet.snapshot","ts":101,"slot_rss_bytes":[300,50]})"),
           finished("a", "w0", 700, 20),  // a rerun: the last finish counts
           std::string(""),
       }) {
    c.add_line(line);
  }
  Json m = c.model({.top = 5});
  EXPECT_EQ(m["tasks"], 2);
  EXPECT_EQ(ids(m["by_cpu"]), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m["by_cpu"][0]["cpu_ms"], 700);
  EXPECT_EQ(ids(m["by_memory"]), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(m["memory"]["source"], "snapshots");
  EXPECT_EQ(m["memory"]["t0"], 100.0);
  EXPECT_EQ(m["memory"]["slots"],
            Json::parse(R"([{"slot":"w0","points":[[0.0,100],[1.0,300]]},)"
                        R"({"slot":"w1","points":[[1.0,50]]}])"));
  ASSERT_EQ(c.notes().size(), 1u);
  EXPECT_EQ(c.notes()[0], "skipped 1 line(s) of the observation file that are not events");
}

TEST(ReportCosts, WithoutSnapshotsMemoryComesFromTaskPeaks) {
  CostCollector c;
  c.add_line(finished("x", "w10", 1, 30, 12));
  c.add_line(finished("y", "w2", 1, 40, 11));
  c.add_line(finished("z", "w2", 1, 50, 13));
  Json memory = c.model()["memory"];
  EXPECT_EQ(memory["source"], "task_peaks");
  EXPECT_EQ(memory["slots"],
            Json::parse(R"([{"slot":"w2","points":[[0.0,40],[2.0,50]]},)"
                        R"({"slot":"w10","points":[[1.0,30]]}])"));
}

TEST(ReportCosts, ThinningKeepsTheHighestReadingOfEachStretch) {
  std::stringstream file;
  for (int i = 0; i < 1000; ++i) {
    int rss = i == 537 ? 999999 : 100;
    file << R"({"kind":"fleet.snapshot","ts":)" << i << R"(,"slot_rss_bytes":[)" << rss << "]}\n";
  }
  CostCollector c;
  for_each_line(file, 1 << 20, [&](std::optional<std::string_view> line, std::uint64_t, bool) {
    c.add_line(*line);
  });
  Json points = c.model({.points_per_slot = 10})["memory"]["slots"][0]["points"];
  EXPECT_LE(points.size(), 10u);
  std::uint64_t highest = 0;
  for (const auto& p : points) highest = std::max<std::uint64_t>(highest, p[1]);
  EXPECT_EQ(highest, 999999u);
  EXPECT_EQ(c.notes().back().rfind("the observation file holds no task costs", 0), 0u);
}

}  // namespace
}  // namespace drovar
