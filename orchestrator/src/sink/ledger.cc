#include "sink/ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

namespace drovar {
namespace fs = std::filesystem;

namespace {
constexpr log::Target kLog("tressel_drovar::sink");
}  // namespace

bool for_each_line(const fs::path& path,
                   const std::function<void(std::size_t, std::string_view)>& line) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (ec) throw Error(ec.message()).with_context("read " + path.string());
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw os_error("read " + path.string(), errno);
  std::string text;
  std::size_t number = 0;
  while (std::getline(in, text)) line(++number, text);
  if (in.bad()) throw Error("read " + path.string());
  return true;
}

TaskIdSet load_stream_ids(const fs::path& path) {
  TaskIdSet ids;
  for_each_line(path, [&](std::size_t number, std::string_view raw) {
    auto text = trim_space(raw);
    if (text.empty()) return;
    Json line;
    try {
      line = parse_json(text);
    } catch (const Error& e) {
      kLog.warn("skipping corrupt checkpoint JSONL line",
                {{"path", path.string()}, {"line", number}, {"error", e.render()}});
      return;
    }
    auto id = line.is_object() ? line.find("task_id") : line.end();
    if (!line.is_object() || id == line.end() || !id->is_string()) {
      kLog.warn("skipping checkpoint line without task_id",
                {{"path", path.string()}, {"line", number}});
      return;
    }
    ids.insert(id->get<std::string>());
  });
  return ids;
}

Ledger load_ledger(const fs::path& sink_dir) {
  Ledger ledger;
  ledger.ready_ids = load_stream_ids(sink_dir / kReadyStream);
  ledger.failure_ids = load_stream_ids(sink_dir / kFailureStream);
  return ledger;
}

std::size_t repair_torn_tail(const fs::path& path) {
  return with_context("repair " + path.string(), [&]() -> std::size_t {
    Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT) return 0;
      throw os_error("open", errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw os_error("stat", errno);
    if (st.st_size == 0) return 0;
    // Read backwards in blocks until the newline that ends the last whole line.
    const off_t size = st.st_size;
    std::string tail;
    off_t line_start = 0;
    char block[8192];
    for (off_t end = size; end > 0;) {
      off_t begin = end > static_cast<off_t>(sizeof block) ? end - sizeof block : 0;
      ssize_t n = ::pread(fd.get(), block, static_cast<size_t>(end - begin), begin);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw os_error("read", errno);
      }
      if (n != end - begin) throw Error("file shrank while being read");
      std::string_view chunk(block, static_cast<size_t>(n));
      if (end == size && chunk.back() == '\n') return 0;  // the usual case: nothing torn
      auto newline = chunk.rfind('\n');
      if (newline != std::string_view::npos) {
        line_start = begin + static_cast<off_t>(newline) + 1;
        tail.insert(0, chunk.substr(newline + 1));
        break;
      }
      tail.insert(0, chunk);
      end = begin;
    }
    bool whole = false;
    try {
      parse_json(trim_space(tail));
      whole = !trim_space(tail).empty();
    } catch (const Error&) {
    }
    if (whole) {
      // A whole record that lost only its newline stays: readers count it.
      if (::pwrite(fd.get(), "\n", 1, size) != 1) throw os_error("write", errno);
      return 0;
    }
    if (::ftruncate(fd.get(), line_start) != 0) throw os_error("truncate", errno);
    kLog.warn("dropping torn last line of result stream",
              {{"path", path.string()}, {"bytes", static_cast<std::uint64_t>(size - line_start)}});
    return static_cast<std::size_t>(size - line_start);
  });
}

}  // namespace drovar
