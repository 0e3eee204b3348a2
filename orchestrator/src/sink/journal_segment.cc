#include "sink/journal_segment.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "base/durable_write.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "sink/ledger.h"

namespace drovar {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSegmentPrefix = "segment-";
constexpr std::string_view kSegmentSuffix = ".ndjson";

std::atomic<std::uint64_t> g_segment_sequence{0};

void fsync_path(const fs::path& path, int flags) {
  Fd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return;
    throw os_error("open", errno);
  }
  if (::fsync(fd.get()) != 0) throw os_error("fsync", errno);
}

std::string new_segment_name() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return std::string(kSegmentPrefix) + std::to_string(ms) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(g_segment_sequence.fetch_add(1)) + std::string(kSegmentSuffix);
}

}  // namespace

FoldedRecord folded_from(const DurableResultRecord& record) {
  return {record.task_id, record.run_id, record.result.succeeded()};
}

std::string folded_line(const FoldedRecord& record) {
  OrderedJson j = OrderedJson::object();
  j["task_id"] = record.task_id;
  j["run_id"] = record.run_id;
  j["stream"] = record.ready ? "ready" : "failures";
  return to_compact(j);
}

FoldedRecord parse_folded_line(std::string_view line) {
  Json j = parse_json(line);
  auto text = [&](const char* key) {
    auto it = j.is_object() ? j.find(key) : j.end();
    if (!j.is_object() || it == j.end() || !it->is_string()) {
      throw Error(std::string("missing or invalid `") + key + "`");
    }
    return it->get<std::string>();
  };
  FoldedRecord r;
  r.task_id = text("task_id");
  r.run_id = text("run_id");
  std::string stream = text("stream");
  if (stream != "ready" && stream != "failures") {
    throw Error("unknown `stream` " + drovar::quoted(stream));
  }
  r.ready = stream == "ready";
  return r;
}

bool is_segment_file_name(std::string_view name) {
  return name.starts_with(kSegmentPrefix) && name.ends_with(kSegmentSuffix);
}

fs::path segments_dir_of(const fs::path& journal_dir) {
  return journal_dir.parent_path() / "segments";
}

void sync_streams(const fs::path& sink_dir) {
  for (const char* stream : {kReadyStream, kFailureStream}) {
    fs::path path = sink_dir / stream;
    with_context("sync " + path.string(), [&] { fsync_path(path, O_RDONLY); });
  }
}

void fold_records(const fs::path& journal_dir, const std::vector<FoldedRecord>& records) {
  if (records.empty()) return;
  with_context("fold result journal " + journal_dir.string(), [&] {
    std::string text;
    text.reserve(records.size() * 128);
    for (const auto& r : records) {
      text += folded_line(r);
      text += '\n';
    }
    fs::path segments = segments_dir_of(journal_dir);
    std::error_code ec;
    if (fs::create_directories(segments, ec)) {
      // The new directory's name must be as durable as the segment in it.
      fsync_path(segments.parent_path(), O_RDONLY | O_DIRECTORY);
    }
    if (ec) throw Error(ec.message()).with_context("create " + segments.string());
    write_file_durable(segments / new_segment_name(), text);
    for (const auto& r : records) {
      fs::path path = journal_path(journal_dir, r.task_id);
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw os_error("remove " + path.string(), errno);
      }
    }
    // Without it a power loss could bring removed records back; they would
    // only be folded again, but the journal is meant to shrink.
    fsync_path(journal_dir, O_RDONLY | O_DIRECTORY);
  });
}

void remove_journal_dir_if_empty(const fs::path& journal_dir) {
  if (::rmdir(journal_dir.c_str()) == 0 || errno == ENOTEMPTY || errno == EEXIST ||
      errno == ENOENT) {
    return;
  }
  throw os_error("remove " + journal_dir.string(), errno);
}

void for_each_folded(const fs::path& journal_dir,
                     const std::function<void(const FoldedRecord&)>& visit) {
  const fs::path dir = segments_dir_of(journal_dir);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return;
  if (ec) throw Error(ec.message()).with_context("read result journal " + dir.string());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (!is_segment_file_name(path.filename().string())) continue;
    for_each_line(path, [&](std::size_t number, std::string_view line) {
      if (line.empty()) return;
      FoldedRecord record = with_context(
          "decode result journal segment " + path.string() + " line " + std::to_string(number),
          [&] { return parse_folded_line(line); });
      visit(record);
    });
  }
  if (ec) throw Error(ec.message()).with_context("read result journal " + dir.string());
}

JournalScan::JournalScan(fs::path journal_dir) : dir_(std::move(journal_dir)) {}

std::vector<DurableResultRecord> JournalScan::next(std::size_t max) {
  std::vector<DurableResultRecord> batch;
  if (done_) return batch;
  std::error_code ec;
  if (!it_) {
    it_.emplace(dir_, ec);
    if (ec == std::errc::no_such_file_or_directory) {
      done_ = true;
      return batch;
    }
    if (ec) throw Error(ec.message()).with_context("read result journal " + dir_.string());
  }
  fs::directory_iterator& it = *it_;
  for (; it != fs::directory_iterator() && batch.size() < max; it.increment(ec)) {
    const fs::path& path = it->path();
    if (!is_record_file(path)) continue;
    batch.push_back(read_journal_file(path));
  }
  if (ec) throw Error(ec.message()).with_context("read result journal " + dir_.string());
  if (it == fs::directory_iterator()) done_ = true;
  return batch;
}

}  // namespace drovar
