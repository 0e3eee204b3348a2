#include "sink/journal_segment.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "base/error.h"
#include "base/fs.h"

namespace drovar {
namespace {
namespace fs = std::filesystem;

DurableResultRecord settled(const std::string& task_id, bool ok) {
  DurableResultRecord r;
  r.task_id = task_id;
  r.run_id = "drovar-job-" + task_id;
  r.attempt_id = "a";
  r.lease_epoch = 1;
  r.result.task_id = task_id;
  r.result.ok = ok;
  r.status = JournalStatus::kCommitted;
  r.sink_persisted = true;
  return r;
}

std::size_t record_files(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += is_record_file(e.path()) ? 1 : 0;
  return n;
}

TEST(JournalSegment, FoldedRecordsLeaveTheirFilesAndAreReadBackFromSegments) {
  auto sink = TempDir::create("drovar-test-");
  fs::path dir = create_journal_dir(sink.path());
  for (auto [id, ok] : {std::pair{"a", true}, {"b/..", false}, {"c", true}}) {
    write_journal_record(dir, settled(id, ok));
  }
  fold_records(dir, {folded_from(settled("a", true)), folded_from(settled("b/..", false))});
  fold_records(dir, {});             // nothing: no empty segment
  EXPECT_EQ(record_files(dir), 1u);  // c's record is untouched

  // Folded twice (a crash between a segment and the removal): read twice, harmless.
  fold_records(dir, {folded_from(settled("a", true))});
  std::map<std::string, std::pair<std::string, bool>> seen;
  std::size_t lines = 0;
  for_each_folded(dir, [&](const FoldedRecord& f) {
    seen[f.task_id] = {f.run_id, f.ready};
    ++lines;
  });
  EXPECT_EQ(lines, 3u);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen["a"], std::pair(std::string("drovar-job-a"), true));
  EXPECT_EQ(seen["b/.."], std::pair(std::string("drovar-job-b/.."), false));
  // Segments are not records.
  EXPECT_EQ(read_journal(dir).size(), 1u);

  // The journal directory goes only once nothing is left in it.
  remove_journal_dir_if_empty(dir);
  EXPECT_TRUE(fs::exists(dir));
  fold_records(dir, {folded_from(settled("c", true))});
  remove_journal_dir_if_empty(dir);
  EXPECT_FALSE(fs::exists(dir));
  remove_journal_dir_if_empty(dir);  // already gone: fine
  lines = 0;
  for_each_folded(dir, [&](const FoldedRecord&) { ++lines; });
  EXPECT_EQ(lines, 4u);
}

TEST(JournalSegment, DamagedSegmentLineFailsTheRead) {
  auto sink = TempDir::create("drovar-test-");
  fs::path dir = create_journal_dir(sink.path());
  const std::pair<const char*, const char*> cases[] = {
      {"{\"task_id\":\"a\",\"run_id\":\"r\",\"stream\":\"ready\"}\n{\"task_id\":\"b\"", "line 2: "},
      {"{\"task_id\":\"a\",\"run_id\":\"r\",\"stream\":\"elsewhere\"}\n",
       "line 1: unknown `stream` \"elsewhere\""},
      {"{\"task_id\":7,\"run_id\":\"r\",\"stream\":\"ready\"}\n", "missing or invalid `task_id`"},
  };
  for (auto [text, expected] : cases) {
    fs::create_directories(segments_dir_of(dir));
    fs::path segment = segments_dir_of(dir) / "segment-1-1-1.ndjson";
    std::ofstream(segment, std::ios::binary) << text;
    try {
      for_each_folded(dir, [](const FoldedRecord&) {});
      ADD_FAILURE() << "read " << text;
    } catch (const Error& e) {
      EXPECT_NE(e.render().find("decode result journal segment " + segment.string()),
                std::string::npos)
          << e.render();
      EXPECT_NE(e.render().find(expected), std::string::npos) << e.render();
    }
  }
}

TEST(JournalSegment, ScanReadsEveryRecordInBatches) {
  auto sink = TempDir::create("drovar-test-");
  fs::path dir = create_journal_dir(sink.path());
  for (int i = 0; i < 5; ++i) write_journal_record(dir, settled("t" + std::to_string(i), true));
  fold_records(dir, {folded_from(settled("t4", true))});
  JournalScan scan(dir);
  std::set<std::string> ids;
  for (auto batch = scan.next(2); !batch.empty(); batch = scan.next(2)) {
    EXPECT_LE(batch.size(), 2u);
    for (auto& r : batch) ids.insert(r.task_id);
  }
  EXPECT_EQ(ids, (std::set<std::string>{"t0", "t1", "t2", "t3"}));
  EXPECT_TRUE(JournalScan(sink.path() / "missing").next(2).empty());
}

}  // namespace
}  // namespace drovar
