// Reading the result streams back: which task ids `ready.ndjson` and
// `failures.ndjson` hold, and the repair of a stream whose last line a crash
// cut short.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "sink/task_id_set.h"

namespace drovar {

inline constexpr const char* kReadyStream = "ready.ndjson";
inline constexpr const char* kFailureStream = "failures.ndjson";

struct Ledger {
  TaskIdSet ready_ids;
  TaskIdSet failure_ids;
};

// Calls `line` with each line of `path` (without its newline; numbered from 1),
// including a last line that has no newline. Returns false when the file does
// not exist. Throws Error ("read {path}: ...") when it exists but cannot be
// opened or read.
bool for_each_line(const std::filesystem::path& path,
                   const std::function<void(std::size_t number, std::string_view line)>& line);

// The task ids of one stream. Blank lines are skipped; a line that is not JSON
// ("skipping corrupt checkpoint JSONL line") or has no string `task_id`
// ("skipping checkpoint line without task_id") is skipped with a warning. A
// missing file reads as empty. Throws Error as for_each_line.
TaskIdSet load_stream_ids(const std::filesystem::path& path);

// The ids of `dir`/ready.ndjson, then of `dir`/failures.ndjson.
Ledger load_ledger(const std::filesystem::path& sink_dir);

// Makes sure the stream at `path` ends with a newline, so that the next append
// starts a line of its own. A crash during an append can leave a last line
// without its newline: when that line is whole JSON only the newline is added;
// when it is a fragment that never became a record, it is cut off (its append
// never returned, so no one was told the result was stored) and a warning
// names the dropped byte count. Lines before it are never touched. Returns the
// number of bytes dropped. A missing or empty file is left alone.
std::size_t repair_torn_tail(const std::filesystem::path& path);

}  // namespace drovar
