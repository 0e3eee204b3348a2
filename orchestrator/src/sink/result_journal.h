// The result journal: one small file per task under
// `{sink}/.drovar-state/results/`, recording how far the task's result has come
// on its way to the run-control store and the result streams. Each step
// replaces the whole file durably, so after a crash the file shows the last
// step that completed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/blocking_pool.h"
#include "base/json.h"
#include "plan/task.h"

namespace drovar {

inline constexpr std::uint32_t kJournalSchemaVersion = 1;

enum class JournalStatus {
  kStaged,     // recorded here; the run-control store has not accepted it yet
  kCommitted,  // the store accepted it (a fresh commit or an equal earlier one)
  kFenced,     // the store refused it; it must never reach the streams
};

const char* journal_status_name(JournalStatus status);
std::optional<JournalStatus> parse_journal_status(std::string_view name);

struct DurableResultRecord {
  std::uint32_t schema_version = kJournalSchemaVersion;
  std::string task_id;
  std::string run_id;      // the Run that produced the result
  std::string attempt_id;  // the Attempt within that Run
  std::uint64_t lease_epoch = 0;
  std::string result_digest;  // result_digest(result)
  TaskResult result;
  JournalStatus status = JournalStatus::kStaged;
  bool sink_persisted = false;  // appended to ready.ndjson or failures.ndjson

  // The nine keys in the order above.
  OrderedJson to_json() const;
  // All nine keys are required; a missing key, a value of the wrong type, an
  // unknown status or a result of another task is an Error naming it. Any schema version decodes,
  // so that the caller can decide what to do with a record of another one.
  static DurableResultRecord from_json_text(std::string_view text);
};

// Throws "unsupported Drovar result journal schema {v} for task {id}" unless
// the record has the one schema this program writes.
void require_supported_schema(const DurableResultRecord& record);

// `{sink}/.drovar-state/results`.
std::filesystem::path journal_dir_of(const std::filesystem::path& sink_dir);
// Lower-case hexadecimal SHA-256 of the task id + ".json": any id, including
// one with "/" or "..", names exactly one plain file.
std::string journal_file_name(std::string_view task_id);
std::filesystem::path journal_path(const std::filesystem::path& journal_dir,
                                   std::string_view task_id);

// Creates the journal directory with its parents and returns it. Throws Error
// ("create result journal {path}: ..."). Blocking.
std::filesystem::path create_journal_dir(const std::filesystem::path& sink_dir);

// How far a journal write must reach before it returns.
enum class JournalWrite {
  // File and directory fsynced: the record survives a power loss.
  kDurable,
  // File fsynced, directory not: after a power loss the slot holds this
  // record or the one before it, whole. For a step that start-up
  // reconciliation takes again from the record before it.
  kRevertible,
};

// Replaces the task's journal file with `record` (two-space pretty JSON).
// Creates the directory when missing. Throws Error ("write {path}: ...").
// Blocking.
void write_journal_record(const std::filesystem::path& journal_dir,
                          const DurableResultRecord& record,
                          JournalWrite how = JournalWrite::kDurable);

// Whether a journal entry is a record file (its name ends in ".json"; temporary
// files and segments do not).
bool is_record_file(const std::filesystem::path& path);

// One record file, decoded and checked to sit under its task's name. Throws
// Error ("read result journal {path}: ..." / "decode result journal {path}:
// ..."). Blocking.
DurableResultRecord read_journal_file(const std::filesystem::path& path);

// Every record in the directory, in listing order (no order is promised).
// Only names ending in ".json" are records; temporary files are ignored. A
// missing directory holds no records. A file that cannot be read or decoded,
// or that sits under another task's name, fails the whole read: "read result
// journal {path}" or "decode result journal {path}". Blocking.
std::vector<DurableResultRecord> read_journal(const std::filesystem::path& journal_dir);

// The journal of one sink directory, its blocking work run on the pool.
class ResultJournal {
 public:
  ResultJournal(std::filesystem::path journal_dir, BlockingPool& pool)
      : dir_(std::move(journal_dir)), pool_(pool) {}

  boost::asio::awaitable<void> write(const DurableResultRecord& record,
                                     JournalWrite how = JournalWrite::kDurable);
  boost::asio::awaitable<std::vector<DurableResultRecord>> read_all();

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  BlockingPool& pool_;
};

}  // namespace drovar
