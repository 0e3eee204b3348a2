// Journal segments: where a task's journal record goes once its result is
// settled, so that the journal of a million tasks is a few hundred compact
// files instead of a million small ones.
//
// A record file (result_journal.h) carries the whole result while it is on its
// way: staged, committed, appended. Once the record is committed and its line
// is in its stream, the record's work is done, and what is left worth keeping
// is the fact that the task is settled. Such records are folded: written as
// one line each into a new segment file, and their record files removed.
//
// What a folded record keeps, and why that is enough: the task id, the run id
// (a sink may hold the Runs of several jobs, and start-up takes only its
// own) and which stream holds its line. Not the result itself. The
// streams are not fsynced on every append, so a power loss can drop a line
// whose append had returned; a folded record could not put such a line back.
// Folding therefore fsyncs both streams first: every line of a folded record
// is on disk before its record file (which still holds the result) is
// removed. Keeping the result a second time in the segment would double the
// sink's size for nothing. Nor its digest: the store keeps it with the Run's
// commit, and start-up decides nothing with it.
//
// Order of a fold, and what a crash leaves at each point:
//   1. fsync ready.ndjson and failures.ndjson   (record files untouched)
//   2. the segment written durably              (a crash leaves the segment and the records:
//                                                 the next fold writes them again; readers
//                                                 take a task once whatever its count)
//   3. the record files removed, directory fsynced
//
// A segment is `segment-{unix_ms}-{pid}-{n}.ndjson` in `.drovar-state/segments/`,
// beside the journal directory rather than in it: a directory never gives back
// the room its entries once took, so at the end of a run the emptied journal
// directory is removed (and made again at the next start) instead of keeping
// an index of every task it ever held;
// each line is compact JSON {"task_id":…,"run_id":…,"stream":"ready"|"failures"}.
// Segments are written whole and never changed: a segment is there complete or
// not at all, so there is no torn line to repair.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sink/result_journal.h"

namespace drovar {

struct FoldedRecord {
  std::string task_id;
  std::string run_id;
  bool ready = true;  // the line is in ready.ndjson (else failures.ndjson)
};

// A committed record whose line is in its stream, as folded.
FoldedRecord folded_from(const DurableResultRecord& record);

// One segment line, without its newline.
std::string folded_line(const FoldedRecord& record);
// Throws Error naming the first problem (not JSON, a missing or mistyped key).
FoldedRecord parse_folded_line(std::string_view line);

bool is_segment_file_name(std::string_view name);

// `.drovar-state/segments` for the journal directory `.drovar-state/results`.
std::filesystem::path segments_dir_of(const std::filesystem::path& journal_dir);

// fsyncs `dir`/ready.ndjson and `dir`/failures.ndjson (a missing one is
// fine), so that no line written so far can be lost. Throws Error
// ("sync {path}: ..."). Blocking.
void sync_streams(const std::filesystem::path& sink_dir);

// Steps 2 and 3 of a fold (the caller has synced the streams): `records` as one
// new segment, then their record files removed. Nothing to do for none.
// Throws Error ("fold result journal {dir}: ..."). Blocking.
void fold_records(const std::filesystem::path& journal_dir,
                  const std::vector<FoldedRecord>& records);

// Removes the journal directory when it holds nothing (every record folded),
// so that the directory's own size starts afresh; the next start makes it
// again. Anything left in it keeps it. Throws Error on other failures. Blocking.
void remove_journal_dir_if_empty(const std::filesystem::path& journal_dir);

// Calls `visit` with each folded record of every segment, one line at a time:
// the segments are never held in memory whole. A line that does not decode
// fails the read ("decode result journal segment {path} line {n}"), as an
// undecodable record file does. Blocking.
void for_each_folded(const std::filesystem::path& journal_dir,
                     const std::function<void(const FoldedRecord&)>& visit);

// The record files of a journal directory, read a batch at a time, so that a
// journal written before segments existed (one file per task, a million of
// them) is never held in memory whole. The same decoding and errors as
// read_journal. Blocking; one scan at a time per object.
class JournalScan {
 public:
  explicit JournalScan(std::filesystem::path journal_dir);

  // Up to `max` more records; empty once the directory is exhausted.
  // Entries removed during the scan (folded records) are fine.
  std::vector<DurableResultRecord> next(std::size_t max);

 private:
  std::filesystem::path dir_;
  std::optional<std::filesystem::directory_iterator> it_;
  bool done_ = false;
};

}  // namespace drovar
