#include "sink/jsonl_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"

namespace drovar {
namespace fs = std::filesystem;

void append_line(const fs::path& path, std::string_view line) {
  with_context("append " + path.string(), [&] {
    Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (fd.get() < 0) throw os_error("open", errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw os_error("stat", errno);
    const off_t before = st.st_size;
    std::string bytes;
    bytes.reserve(line.size() + 2);
    if (before > 0) {
      char last = '\n';
      if (::pread(fd.get(), &last, 1, before - 1) != 1) throw os_error("read last byte", errno);
      // Never glue a record onto a line something else left unterminated.
      if (last != '\n') bytes.push_back('\n');
    }
    bytes.append(line);
    bytes.push_back('\n');
    // One write for the line and its newline: a reader never sees a record
    // without its end unless the process dies inside the call.
    std::string_view rest = bytes;
    while (!rest.empty()) {
      ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        // Cut a partial line off, or the retry's line would be glued to it.
        if (::ftruncate(fd.get(), before) != 0) {
          // The next append starts with a newline instead (see above); the
          // write error is what the caller needs to hear.
        }
        throw os_error("write", err);
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
  });
}

JsonlSink::JsonlSink(fs::path dir, BlockingPool& pool) : dir_(std::move(dir)), pool_(pool) {
  ready_.path = dir_ / kReadyStream;
  failures_.path = dir_ / kFailureStream;
}

std::shared_ptr<JsonlSink> JsonlSink::open(const fs::path& dir, BlockingPool& pool) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error(ec.message()).with_context("mkdir sink " + dir.string());
  std::shared_ptr<JsonlSink> sink(new JsonlSink(dir, pool));
  for (Stream* s : {&sink->ready_, &sink->failures_}) {
    repair_torn_tail(s->path);
    s->seen = load_stream_ids(s->path);
  }
  return sink;
}

boost::asio::awaitable<void> JsonlSink::append_ready(const TaskResult& result) {
  return append(ready_, result);
}

boost::asio::awaitable<void> JsonlSink::append_failure(const TaskResult& result) {
  return append(failures_, result);
}

boost::asio::awaitable<void> JsonlSink::append(Stream& stream, const TaskResult& result) {
  {
    std::lock_guard lock(stream.mutex);
    if (!stream.seen.insert(result.task_id)) co_return;
  }
  std::optional<Error> failure;
  try {
    std::string line = compact_text(result);
    co_await pool_.run([&stream, line = std::move(line)] { append_line(stream.path, line); });
  } catch (...) {
    failure = current_error();
  }
  if (!failure) co_return;
  {
    std::lock_guard lock(stream.mutex);
    stream.seen.erase(result.task_id);
  }
  throw std::move(*failure);
}

bool JsonlSink::holds(bool ready, std::string_view task_id) const {
  const Stream& stream = ready ? ready_ : failures_;
  std::lock_guard lock(stream.mutex);
  return stream.seen.contains(task_id);
}

Ledger JsonlSink::stream_ids() const {
  Ledger ids;
  {
    std::lock_guard lock(ready_.mutex);
    ids.ready_ids = ready_.seen;
  }
  {
    std::lock_guard lock(failures_.mutex);
    ids.failure_ids = failures_.seen;
  }
  return ids;
}

}  // namespace drovar
