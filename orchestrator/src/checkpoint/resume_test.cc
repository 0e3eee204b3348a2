#include "checkpoint/resume.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/error.h"
#include "base/fs.h"
#include "checkpoint/summary_file.h"

namespace drovar {
namespace {
namespace fs = std::filesystem;

void write_raw(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(FailureLineKind, ErrorKindStringElseExecute) {
  struct Case {
    const char* line;
    const char* kind;
  };
  for (auto c :
       {Case{R"({"error_kind":"infra"})", "infra"},
        Case{R"({"error_kind":"cancelled"})", "cancelled"}, Case{R"({"task_id":"x"})", "execute"},
        Case{R"({"error_kind":null})", "execute"}, Case{R"({"error_kind":3})", "execute"}}) {
    EXPECT_EQ(failure_line_kind(parse_json(c.line)), c.kind) << c.line;
  }
}

// ready: A, B; failures: C (infra), D (no kind), E (infra, but also in ready),
// and a line that is not JSON.
class ResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_raw(dir_.path() / kReadyStream, R"({"task_id":"A","ok":true,"cancelled":false}
{"task_id":"B","ok":true,"cancelled":false}
{"task_id":"E","ok":true,"cancelled":false}
)");
    write_raw(dir_.path() / kFailureStream,
              R"({"task_id":"C","ok":false,"cancelled":false,"error_kind":"infra"}
{"task_id":"D","ok":false,"cancelled":false}
{"task_id":"E","ok":false,"cancelled":false,"error_kind":"infra"}
{"task_id":"F","ok":false,"canc
)");
  }
  TempDir dir_ = TempDir::create("drovar-test-");
};

TEST_F(ResumeTest, RerunKindsTakeTheirFailuresOutOfTheDoneSet) {
  using Skipped = std::map<std::string, std::size_t>;
  struct Case {
    RerunKinds kinds;
    TaskIdSet done;
    std::string line;
    Skipped skipped;  // earlier failures left as they are, by kind
  };
  const std::vector<Case> cases = {
      {{},
       {"A", "B", "C", "D", "E"},
       "[ckpt] resume: ready=3 fail=3 rerun=0 skip_total=5",
       {{"execute", 1}, {"infra", 1}}},
      {{"execute"},
       {"A", "B", "C", "E"},
       "[ckpt] resume: ready=3 fail=3 rerun=1 skip_total=4",
       {{"infra", 1}}},
      // E failed with infra once but has since succeeded: it is not run again.
      {{"infra", "execute"}, {"A", "B", "E"}, "[ckpt] resume: ready=3 fail=3 rerun=2 skip_total=3",
       {}},
      {{"cancelled"},
       {"A", "B", "C", "D", "E"},
       "[ckpt] resume: ready=3 fail=3 rerun=0 skip_total=5",
       {{"execute", 1}, {"infra", 1}}},
  };
  for (const auto& c : cases) {
    CheckpointState checkpoint(dir_.path());
    std::ostringstream progress;
    auto set = resume_from_sink(dir_.path(), c.kinds, &checkpoint, progress);
    EXPECT_EQ(set.done, c.done);
    EXPECT_EQ(progress.str(), c.line + "\n");
    EXPECT_EQ(set.skipped_failures, c.skipped);
    auto p = checkpoint.snapshot();
    EXPECT_EQ(p.ok, 3u);
    EXPECT_EQ(p.fail, 3u);
    EXPECT_FALSE(checkpoint.is_due());
  }
}

TEST(Resume, NoteOnSkippedFailuresSaysHowToRunThemAgain) {
  EXPECT_EQ(skipped_failures_note({}), std::nullopt);
  EXPECT_EQ(skipped_failures_note({{"cancelled", 0}}), std::nullopt);
  EXPECT_EQ(skipped_failures_note({{"cancelled", 2}}),
            "[ckpt] skipped 2 failed or cancelled results of earlier runs (cancelled=2); to run "
            "them again: --resume --rerun-failed cancelled");
  EXPECT_EQ(skipped_failures_note({{"execute", 1}, {"infra", 3}}),
            "[ckpt] skipped 4 failed or cancelled results of earlier runs (execute=1 infra=3); "
            "to run them again: --resume --rerun-failed execute,infra");
  EXPECT_EQ(skipped_failures_note({{"execute", 1}}),
            "[ckpt] skipped 1 failed or cancelled result of earlier runs (execute=1); to run "
            "them again: --resume --rerun-failed execute");
}

TEST(Resume, EmptySinkSkipsNothing) {
  auto dir = TempDir::create("drovar-test-");
  std::ostringstream progress;
  auto set = resume_from_sink(dir.path(), {"execute"}, nullptr, progress);
  EXPECT_TRUE(set.done.empty());
  EXPECT_EQ(progress.str(), "[ckpt] resume: ready=0 fail=0 rerun=0 skip_total=0\n");
}

TEST(Resume, UnreadableStreamStopsWithContext) {
  auto dir = TempDir::create("drovar-test-");
  fs::create_directory(dir.path() / kReadyStream);
  std::ostringstream progress;
  try {
    resume_from_sink(dir.path(), {}, nullptr, progress);
    FAIL() << "resume succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain().front(), "load checkpoint ledger");
  }
}

TEST(SummaryFile, ReplacesAnEarlierSummary) {
  auto dir = TempDir::create("drovar-test-");
  write_raw(dir.path() / "summary.json", "old and longer");
  Json summary = {{"total", 0}, {"sink", dir.path().string()}};
  write_summary_file(dir.path(), summary);
  EXPECT_EQ(parse_json(read_file(dir.path() / "summary.json")), summary);
  try {
    write_summary_file(dir.path() / "missing", summary);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain().front(), "write summary.json");
  }
}

}  // namespace
}  // namespace drovar
