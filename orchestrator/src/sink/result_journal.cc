#include "sink/result_journal.h"

#include <limits>
#include <system_error>

#include "base/durable_write.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/ids.h"

namespace drovar {
namespace fs = std::filesystem;

const char* journal_status_name(JournalStatus status) {
  switch (status) {
    case JournalStatus::kStaged: return "staged";
    case JournalStatus::kCommitted: return "committed";
    case JournalStatus::kFenced: return "fenced";
  }
  return "staged";
}

std::optional<JournalStatus> parse_journal_status(std::string_view name) {
  if (name == "staged") return JournalStatus::kStaged;
  if (name == "committed") return JournalStatus::kCommitted;
  if (name == "fenced") return JournalStatus::kFenced;
  return std::nullopt;
}

OrderedJson DurableResultRecord::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["schema_version"] = schema_version;
  j["task_id"] = task_id;
  j["run_id"] = run_id;
  j["attempt_id"] = attempt_id;
  j["lease_epoch"] = lease_epoch;
  j["result_digest"] = result_digest;
  j["result"] = result.to_json();
  j["status"] = journal_status_name(status);
  j["sink_persisted"] = sink_persisted;
  return j;
}

namespace {

const OrderedJson& required(const OrderedJson& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) throw Error(std::string("missing field `") + key + "`");
  return *it;
}

[[noreturn]] void wrong_type(const char* key, const char* expected) {
  throw Error(std::string("invalid type for `") + key + "`: expected " + expected);
}

std::string required_string(const OrderedJson& j, const char* key) {
  const auto& v = required(j, key);
  if (!v.is_string()) wrong_type(key, "a string");
  return v.get<std::string>();
}

std::uint64_t required_unsigned(const OrderedJson& j, const char* key, std::uint64_t max) {
  const auto& v = required(j, key);
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) {
    wrong_type(key, "an unsigned integer");
  }
  return v.get<std::uint64_t>();
}

}  // namespace

DurableResultRecord DurableResultRecord::from_json_text(std::string_view text) {
  OrderedJson j = parse_record(text);
  DurableResultRecord r;
  r.schema_version = static_cast<std::uint32_t>(
      required_unsigned(j, "schema_version", std::numeric_limits<std::uint32_t>::max()));
  r.task_id = required_string(j, "task_id");
  r.run_id = required_string(j, "run_id");
  r.attempt_id = required_string(j, "attempt_id");
  r.lease_epoch = required_unsigned(j, "lease_epoch", std::numeric_limits<std::uint64_t>::max());
  r.result_digest = required_string(j, "result_digest");
  const auto& result = required(j, "result");
  if (!result.is_object()) wrong_type("result", "an object");
  r.result = with_context("invalid `result`", [&] { return TaskResult::from_json(result); });
  // The streams deduplicate by the result's own id: a record whose result
  // belongs to another task would put that task's line where this one's goes.
  if (r.result.task_id != r.task_id) {
    throw Error("`result` belongs to task " + drovar::quoted(r.result.task_id) + ", not " +
                drovar::quoted(r.task_id));
  }
  std::string status_name = required_string(j, "status");
  auto status = parse_journal_status(status_name);
  if (!status) throw Error("unknown `status` " + drovar::quoted(status_name));
  r.status = *status;
  const auto& persisted = required(j, "sink_persisted");
  if (!persisted.is_boolean()) wrong_type("sink_persisted", "a boolean");
  r.sink_persisted = persisted.get<bool>();
  return r;
}

void require_supported_schema(const DurableResultRecord& record) {
  if (record.schema_version != kJournalSchemaVersion) {
    throw Error("unsupported Drovar result journal schema " +
                std::to_string(record.schema_version) + " for task " + record.task_id);
  }
}

fs::path journal_dir_of(const fs::path& sink_dir) { return sink_dir / ".drovar-state" / "results"; }

std::string journal_file_name(std::string_view task_id) { return sha256_hex(task_id) + ".json"; }

fs::path journal_path(const fs::path& journal_dir, std::string_view task_id) {
  return journal_dir / journal_file_name(task_id);
}

fs::path create_journal_dir(const fs::path& sink_dir) {
  fs::path dir = journal_dir_of(sink_dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error(ec.message()).with_context("create result journal " + dir.string());
  return dir;
}

void write_journal_record(const fs::path& journal_dir, const DurableResultRecord& record,
                          JournalWrite how) {
  std::error_code ec;
  fs::create_directories(journal_dir, ec);
  if (ec) throw Error(ec.message()).with_context("create result journal " + journal_dir.string());
  fs::path path = journal_path(journal_dir, record.task_id);
  std::string text = to_pretty(record.to_json());
  if (how == JournalWrite::kDurable) {
    write_file_durable(path, text);
  } else {
    write_file_revertible(path, text);
  }
}

bool is_record_file(const fs::path& path) { return path.extension() == ".json"; }

DurableResultRecord read_journal_file(const fs::path& path) {
  std::string text =
      with_context("read result journal " + path.string(), [&] { return read_file(path); });
  return with_context("decode result journal " + path.string(), [&] {
    auto record = DurableResultRecord::from_json_text(text);
    // A record under another task's name would give one task two journal
    // slots, and the steps recorded in one would never reach the other.
    if (path.filename() != journal_file_name(record.task_id)) {
      throw Error("the file does not belong to task " + drovar::quoted(record.task_id));
    }
    return record;
  });
}

std::vector<DurableResultRecord> read_journal(const fs::path& journal_dir) {
  std::vector<DurableResultRecord> records;
  std::error_code ec;
  fs::directory_iterator it(journal_dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return records;
  if (ec) throw Error(ec.message()).with_context("read result journal " + journal_dir.string());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (!is_record_file(path)) continue;
    records.push_back(read_journal_file(path));
  }
  if (ec) throw Error(ec.message()).with_context("read result journal " + journal_dir.string());
  return records;
}

boost::asio::awaitable<void> ResultJournal::write(const DurableResultRecord& record,
                                                  JournalWrite how) {
  co_await pool_.run([this, &record, how] { write_journal_record(dir_, record, how); });
}

boost::asio::awaitable<std::vector<DurableResultRecord>> ResultJournal::read_all() {
  co_return co_await pool_.run([this] { return read_journal(dir_); });
}

}  // namespace drovar
