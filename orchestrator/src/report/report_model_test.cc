#include "report/report_model.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/error.h"
#include "report/report_html.h"
#include "report/report_input.h"

namespace drovar {
namespace {

// A result line with the fields the report reads.
std::string line(const std::string& id, bool ok, std::optional<double> start = std::nullopt,
                 std::optional<double> end = std::nullopt, const std::string& worker = "",
                 const std::string& extra = "") {
  std::string text = "{\"task_id\":\"" + id + "\",\"ok\":" + (ok ? "true" : "false") +
                     ",\"cancelled\":false";
  if (start) text += ",\"started_at\":" + std::to_string(*start);
  if (end) text += ",\"finished_at\":" + std::to_string(*end);
  if (!worker.empty()) text += ",\"worker\":\"" + worker + "\"";
  return text + extra + "}";
}

ReportTask timed(std::string id, double start, double end, std::string worker,
                 Outcome outcome = Outcome::kOk) {
  ReportTask t;
  t.id = std::move(id);
  t.started_at = start;
  t.finished_at = end;
  t.worker = std::move(worker);
  t.outcome = outcome;
  return t;
}

TEST(ResultCollector, LaterLineOfAnIdWinsAndFirstAppearanceKeepsOrder) {
  ResultCollector c;
  c.add_line(line("a", false), "f", 1);
  c.add_line(line("b", true), "f", 2);
  c.add_line(line("a", true), "f", 3);
  ASSERT_EQ(c.tasks().size(), 2u);
  EXPECT_EQ(c.tasks()[0].id, "a");
  EXPECT_EQ(c.tasks()[0].outcome, Outcome::kOk);
  EXPECT_EQ(c.result_lines(), 3u);
  EXPECT_TRUE(c.notes().empty());
}

TEST(ResultCollector, LinesThatAreNotResultsBecomeOneNoteNamingTheFirst) {
  ResultCollector c;
  c.add_line("   ", "f", 1);  // blank: ignored silently
  c.add_line("{\"total\":3,\"ok\":3}", "f", 2);
  c.add_line("not json", "f", 3);
  c.add_line("{\"task_id\":\"a\",\"task_id\":\"b\"}", "f", 4);
  c.add_line("{\"task_id\":\"deep\",\"value\":" + std::string(100000, '[') , "f", 5);
  c.add_line(line("x", true), "f", 6);
  EXPECT_EQ(c.tasks().size(), 1u);
  auto notes = c.notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("skipped 4 line(s)"), std::string::npos) << notes[0];
  EXPECT_NE(notes[0].find("f:2"), std::string::npos) << notes[0];
}

TEST(ReadResultLines, UnterminatedLastLineIsAResultWhenWholeAndANoteWhenCut) {
  {
    ResultCollector c;
    std::istringstream in(line("a", true) + "\n" + line("b", true));
    read_result_lines(in, "whole", c);
    EXPECT_EQ(c.tasks().size(), 2u);
    EXPECT_TRUE(c.notes().empty());
  }
  {
    ResultCollector c;
    std::string cut = line("b", true);
    std::istringstream in(line("a", true) + "\n" + cut.substr(0, cut.size() / 2));
    read_result_lines(in, "live", c);
    EXPECT_EQ(c.tasks().size(), 1u);
    auto notes = c.notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("last line of live is incomplete"), std::string::npos) << notes[0];
  }
}

TEST(ReadResultLines, OverlongLineIsSkippedAndReadingGoesOn) {
  ResultCollector c;
  std::string huge = line("big", true, std::nullopt, std::nullopt, "", ",\"pad\":\"" +
                                                                           std::string(500, 'x') +
                                                                           "\"");
  std::istringstream in(line("a", true) + "\n" + huge + "\n" + line("b", true) + "\n");
  read_result_lines(in, "f", c, /*max_line_bytes=*/200);
  ASSERT_EQ(c.tasks().size(), 2u);
  EXPECT_EQ(c.tasks()[1].id, "b");
  ASSERT_EQ(c.notes().size(), 1u);
  EXPECT_NE(c.notes()[0].find("f:2: line too long"), std::string::npos) << c.notes()[0];
}

class ReportInputs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("drovar-report-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }
  std::filesystem::path dir_;
};

TEST_F(ReportInputs, SinkDirectoryShowsARerunSuccessOverItsEarlierFailure) {
  write("ready.ndjson", line("a", true) + "\n" + line("b", true) + "\n");
  write("failures.ndjson", line("a", false) + "\n" + line("c", false) + "\n");
  ResultCollector c;
  read_report_inputs({dir_}, c);
  ASSERT_EQ(c.tasks().size(), 3u);
  for (const auto& t : c.tasks()) {
    EXPECT_EQ(t.outcome, t.id == "c" ? Outcome::kFailed : Outcome::kOk) << t.id;
  }
}

TEST_F(ReportInputs, UnreadableInputsAreErrorsNamingThem) {
  ResultCollector c;
  try {
    read_report_inputs({dir_ / "missing.ndjson"}, c);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(e.render().find("missing.ndjson"), std::string::npos) << e.render();
  }
  try {
    read_report_inputs({dir_}, c);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(e.render().find("holds neither ready.ndjson nor failures.ndjson"), std::string::npos);
  }
}

TEST(OutcomeOf, CancelledWinsThenOkThenInfra) {
  struct Case {
    bool ok, cancelled;
    std::optional<ErrorKind> kind;
    Outcome want;
  } cases[] = {
      {true, false, std::nullopt, Outcome::kOk},
      {true, true, std::nullopt, Outcome::kCancelled},
      {false, false, ErrorKind::kCancelled, Outcome::kCancelled},
      {false, false, ErrorKind::kInfra, Outcome::kInfra},
      {false, false, ErrorKind::kExecute, Outcome::kFailed},
      {false, false, std::nullopt, Outcome::kFailed},
  };
  for (const auto& c : cases) {
    TaskResult r;
    r.ok = c.ok;
    r.cancelled = c.cancelled;
    r.error_kind = c.kind;
    EXPECT_EQ(outcome_of(r), c.want) << c.ok << c.cancelled;
  }
}

TEST(Percentile, NearestRank) {
  std::vector<double> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(percentile({}, 0.5), 0.0);
  EXPECT_EQ(percentile({7}, 0.99), 7.0);
  EXPECT_EQ(percentile(ten, 0.5), 5.0);
  EXPECT_EQ(percentile(ten, 0.9), 9.0);
  EXPECT_EQ(percentile(ten, 0.99), 10.0);
}

TEST(NaturalLess, DigitRunsCompareByValue) {
  EXPECT_TRUE(natural_less("w2s0", "w10s0"));
  EXPECT_FALSE(natural_less("w10s0", "w2s0"));
  EXPECT_TRUE(natural_less("w1s2", "w1s10"));
  EXPECT_TRUE(natural_less("infra", "w0"));
  EXPECT_FALSE(natural_less("w3", "w3"));
  EXPECT_NE(natural_less("w01", "w1"), natural_less("w1", "w01"));  // strict order
}

TEST(CutUtf8, NeverSplitsACharacter) {
  std::string text = "ab\xC3\xA9\xC3\xA9";  // "abéé"
  EXPECT_EQ(cut_utf8(text, 3), "ab…");
  EXPECT_EQ(cut_utf8(text, 4), "ab\xC3\xA9…");
  EXPECT_EQ(cut_utf8(text, 6), text);
  EXPECT_EQ(first_line("\n  \n  Boom: x \ntrace"), "Boom: x");
}

TEST(ReportModel, ExactTimelineGivesEachLaneItsBarsAndOverlapsAnExtraRow) {
  std::vector<ReportTask> tasks = {
      timed("a", 100, 102, "w10"), timed("b", 101, 103, "w2"),
      timed("c", 101, 104, "w2", Outcome::kFailed),  // overlaps b: second row
      timed("d", 103, 105, "w2"),                     // after b: back on row 0
  };
  ReportTask untimed;
  untimed.id = "u";
  tasks.push_back(untimed);
  // Times no run writes stay off every axis instead of stretching it.
  tasks.push_back(timed("backwards", 104, 103, "w2"));
  tasks.push_back(timed("far", 100, 1e300, "w2"));
  tasks.push_back(timed("negative", -1e300, 101, "w2"));
  Json m = build_report_model(tasks, {});
  const Json& tl = m["timeline"];
  EXPECT_EQ(tl["mode"], "exact");
  EXPECT_EQ(tl["t0"], 100.0);
  ASSERT_EQ(tl["lanes"].size(), 2u);
  EXPECT_EQ(tl["lanes"][0]["name"], "w2");
  EXPECT_EQ(tl["lanes"][0]["rows"], 2);
  EXPECT_EQ(tl["bars"].size(), 4u);
  std::map<std::string, int> rows;
  for (const auto& bar : tl["bars"]) rows[bar["id"]] = bar["row"];
  EXPECT_EQ(rows, (std::map<std::string, int>{{"a", 0}, {"b", 0}, {"c", 1}, {"d", 0}}));
  ASSERT_EQ(m["notes"].size(), 1u);
  EXPECT_NE(m["notes"][0].get<std::string>().find("4 result(s) have no valid"), std::string::npos);
  EXPECT_EQ(m["timeline"]["span"], 5.0);
  EXPECT_EQ(m["durations"]["count"], 4);
  EXPECT_EQ(m["activity"]["peak_inflight"], 3);
}

TEST(ReportModel, LargeRunsAggregateTheTimelineAndSaySo) {
  std::vector<ReportTask> tasks;
  for (int i = 0; i < 30; ++i) {
    tasks.push_back(timed("t" + std::to_string(i), i, i + 1, i % 2 ? "w1" : "w0",
                          i % 10 == 0 ? Outcome::kFailed : Outcome::kOk));
  }
  ReportOptions options;
  options.max_exact_bars = 10;
  options.max_buckets_per_lane = 30;
  Json m = build_report_model(tasks, {}, options);
  const Json& tl = m["timeline"];
  ASSERT_EQ(tl["mode"], "aggregated");
  EXPECT_EQ(tl["buckets"], 30);
  // Each one-second task fills exactly its own bucket (spans are half-open),
  // counted under its own lane and outcome.
  std::uint64_t ok = 0, failed = 0;
  for (const auto& lane : tl["lanes"]) {
    for (const auto& cell : lane["cells"]) {
      ok += cell[1].get<std::uint64_t>();
      failed += cell[2].get<std::uint64_t>();
    }
  }
  EXPECT_EQ(failed, 3u);
  EXPECT_EQ(ok, 27u);
  bool said = false;
  for (const auto& note : m["notes"]) said |= note.get<std::string>().find("aggregated") != std::string::npos;
  EXPECT_TRUE(said);
}

TEST(ReportModel, ActivityCountsFinishedTasksAndMeanInFlight) {
  // Two tasks over [0, 4): one runs all along, one for [1, 2).
  std::vector<ReportTask> tasks = {timed("long", 0, 4, "w0"), timed("short", 1, 2, "w1")};
  ReportOptions options;
  options.time_bins = 4;
  Json a = build_report_model(tasks, {}, options)["activity"];
  EXPECT_EQ(a["bin_seconds"], 1.0);
  EXPECT_EQ(a["finished"], Json({0, 0, 1, 1}));
  EXPECT_EQ(a["throughput"], Json({0.0, 0.0, 1.0, 1.0}));
  EXPECT_EQ(a["inflight"], Json({1.0, 2.0, 1.0, 1.0}));
  EXPECT_EQ(a["peak_inflight"], 2);
}

TEST(ReportModel, FailuresGroupByKindAndFirstErrorLine) {
  auto failed = [](std::string id, ErrorKind kind, std::string error) {
    ReportTask t;
    t.id = std::move(id);
    t.outcome = kind == ErrorKind::kInfra ? Outcome::kInfra : Outcome::kFailed;
    t.error_kind = kind;
    t.error = std::move(error);
    return t;
  };
  std::vector<ReportTask> tasks = {
      failed("a", ErrorKind::kExecute, "ValueError: bad\nTraceback..."),
      failed("b", ErrorKind::kExecute, "ValueError: bad\nother detail"),
      failed("c", ErrorKind::kInfra, "ValueError: bad"),
      failed("d", ErrorKind::kExecute, "KeyError: k"),
      timed("e", 0, 1, "w0"),
      failed("p1", ErrorKind::kExecute, "could not parse record 141\nTraceback"),
      failed("p2", ErrorKind::kExecute, "could not parse record 15"),
      failed("p3", ErrorKind::kExecute, "could not parse record 15"),
  };
  Json f = build_report_model(tasks, {})["failures"];
  EXPECT_EQ(f["total"], 7);
  EXPECT_EQ(f["by_kind"], Json({{"execute", 6}, {"infra", 1}}));
  ASSERT_EQ(f["groups"].size(), 4u);
  // Lines that differ only in their numbers form one group, which keeps
  // each distinct line once.
  EXPECT_EQ(f["groups"][0]["pattern"], "could not parse record <n>");
  EXPECT_EQ(f["groups"][0]["count"], 3);
  EXPECT_EQ(f["groups"][0]["examples"], Json({"p1", "p2", "p3"}));
  EXPECT_EQ(f["groups"][0]["samples"],
            Json({"could not parse record 141", "could not parse record 15"}));
  EXPECT_EQ(f["groups"][1]["first_line"], "ValueError: bad");
  EXPECT_EQ(f["groups"][1]["kind"], "execute");
  EXPECT_EQ(f["groups"][1]["count"], 2);
  EXPECT_EQ(f["groups"][1]["examples"], Json({"a", "b"}));
}

TEST(ReportTotals, CountLikeTheRunSummary) {
  ResultCollector c;
  c.add_line(line("a", true, 0, 1, "w0", ",\"metrics\":{\"m2\":10},\"artifacts\":{\"x\":1}"), "f", 1);
  c.add_line(line("b", true, 0, 1, "w0", ",\"metrics\":{\"m2\":20,\"m1\":0.5}"), "f", 2);
  c.add_line("{\"task_id\":\"c\",\"ok\":true,\"cancelled\":true,\"error_kind\":\"cancelled\"}", "f", 3);
  Json t = report_totals(c.tasks());
  EXPECT_EQ(t["total"], 3);
  EXPECT_EQ(t["ok"], 2);
  EXPECT_EQ(t["failed"], 1);
  EXPECT_EQ(t["cancelled"], 1);
  EXPECT_EQ(t["artifact_count"], 1);
  EXPECT_EQ(t["error_kinds"], Json({{"Cancelled", 1}}));
  EXPECT_EQ(t["metrics"]["m2"], Json({{"count", 2}, {"mean", 15.0}, {"sum", 30.0}}));
}

TEST(ReportModel, EmptyInputStillMakesAPageThatSaysSo) {
  Json m = build_report_model({}, {});
  EXPECT_EQ(m["totals"]["total"], 0);
  EXPECT_TRUE(m["timeline"].empty());
  EXPECT_NE(m["notes"][0].get<std::string>().find("no results"), std::string::npos);
}

TEST(ReportHtml, TaskTextCannotEndTheDataScript) {
  Json model = {{"id", "</script><script>alert(1)</script>&<!--"}, {"bad", "\xff\xfe"}};
  std::string page = render_report_html(model, "<script>@REPORT_DATA@</script>");
  std::string inner = page.substr(8, page.size() - 17);
  EXPECT_EQ(inner.find('<'), std::string::npos) << inner;
  EXPECT_EQ(Json::parse(inner)["id"], model["id"]);
  // The built-in page carries the data exactly once, in its data element.
  std::string real = render_report_html(Json::object());
  EXPECT_EQ(real.find("@REPORT_DATA@"), std::string::npos);
  EXPECT_NE(real.find("<script id=\"report-data\" type=\"application/json\">{}</script>"),
            std::string::npos);
}

}  // namespace
}  // namespace drovar
