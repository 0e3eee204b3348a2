#include "sink/result_journal.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "base/error.h"
#include "base/fs.h"
#include "base/ids.h"
#include "sink/result_digest.h"

namespace drovar {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;

DurableResultRecord record_for(std::string task_id) {
  DurableResultRecord r;
  r.task_id = task_id;
  r.run_id = "drovar-job-" + task_id;
  r.attempt_id = "att-1";
  r.lease_epoch = 18446744073709551615ull;
  r.result.task_id = task_id;
  r.result.ok = true;
  r.result.value = OrderedJson{{"answer", 42}};
  r.result_digest = result_digest(r.result);
  return r;
}

void write_raw(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(ResultJournal, RecordIsStoredUnderTheDigestOfItsTaskIdAndReadBack) {
  auto sink = TempDir::create("drovar-test-");
  auto dir = create_journal_dir(sink.path());
  EXPECT_EQ(dir, sink.path() / ".drovar-state" / "results");
  auto rec = record_for("../a/b");
  write_journal_record(dir, rec);
  auto path = dir / (sha256_hex("../a/b") + ".json");
  ASSERT_TRUE(fs::is_regular_file(path));
  // Pretty-printed, keys in the record's order.
  std::string text = read_file(path);
  EXPECT_EQ(text.rfind("{\n  \"schema_version\": 1,\n  \"task_id\": \"../a/b\",\n  \"run_id\"", 0),
            0u)
      << text;
  EXPECT_LT(text.find("\"result\""), text.find("\"status\": \"staged\""));

  // A later step replaces the one file.
  rec.status = JournalStatus::kCommitted;
  rec.sink_persisted = true;
  write_journal_record(dir, rec);
  write_raw(dir / ".leftover.json.123-0.tmp", "{half");
  auto records = read_journal(dir);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].to_json(), rec.to_json());
}

TEST(ResultJournal, MissingDirectoryHoldsNoRecords) {
  auto sink = TempDir::create("drovar-test-");
  EXPECT_TRUE(read_journal(journal_dir_of(sink.path())).empty());
}

// A damaged record stops the read with an error naming the file, never a
// crash and never a silently skipped task.
TEST(ResultJournal, DamagedRecordFailsTheReadNamingTheFile) {
  const std::string good = to_pretty(record_for("t").to_json());
  auto without = [&](const char* key) {
    auto j = record_for("t").to_json();
    j.erase(key);
    return to_pretty(j);
  };
  auto with = [&](const char* key, OrderedJson v) {
    auto j = record_for("t").to_json();
    j[key] = std::move(v);
    return to_pretty(j);
  };
  struct Case {
    const char* name;
    std::string text;
    std::string cause;  // the innermost phrase
  };
  const std::vector<Case> cases = {
      {"truncated", good.substr(0, good.size() / 2), ""},
      {"empty", "", ""},
      {"missing key", without("sink_persisted"), "missing field `sink_persisted`"},
      {"negative epoch", with("lease_epoch", -1),
       "invalid type for `lease_epoch`: expected an unsigned integer"},
      {"schema beyond 32 bits", with("schema_version", 4294967296ull),
       "invalid type for `schema_version`: expected an unsigned integer"},
      {"unknown status", with("status", "done"), "unknown `status` \"done\""},
      {"result not an object", with("result", "x"),
       "invalid type for `result`: expected an object"},
      {"result of another task", with("result", OrderedJson{{"task_id", "u"}}),
       "`result` belongs to task \"u\", not \"t\""},
      {"under another task's name",
       [&] {
         auto j = record_for("t").to_json();
         j["task_id"] = "other";
         j["result"]["task_id"] = "other";
         return to_pretty(j);
       }(),
       "the file does not belong to task \"other\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = TempDir::create("drovar-test-");
    auto dir = create_journal_dir(sink.path());
    auto path = journal_path(dir, "t");
    write_raw(path, c.text);
    try {
      read_journal(dir);
      ADD_FAILURE() << "read succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(e.chain().front(), "decode result journal " + path.string());
      if (!c.cause.empty()) EXPECT_EQ(e.chain().back(), c.cause);
    }
  }
}

TEST(ResultJournal, OtherSchemaDecodesAndIsRefusedByName) {
  auto rec = record_for("task-9");
  rec.schema_version = 2;
  auto back = DurableResultRecord::from_json_text(to_pretty(rec.to_json()));
  EXPECT_EQ(back.schema_version, 2u);
  try {
    require_supported_schema(back);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "unsupported Drovar result journal schema 2 for task task-9");
  }
  EXPECT_NO_THROW(require_supported_schema(record_for("x")));
}

TEST(ResultJournal, PoolWritesAndReadsForACoroutine) {
  auto sink = TempDir::create("drovar-test-");
  BlockingPool pool;
  ResultJournal journal(journal_dir_of(sink.path()), pool);
  asio::io_context io;
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::size_t> {
        co_await journal.write(record_for("a"));
        co_await journal.write(record_for("b"));
        co_return (co_await journal.read_all()).size();
      },
      asio::use_future);
  io.run_for(std::chrono::seconds(20));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(done.get(), 2u);
}

}  // namespace
}  // namespace drovar
