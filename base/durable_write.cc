#include "base/durable_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "base/error.h"
#include "base/fd.h"

namespace drovar {
namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> temp_counter{0};

void write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error("write", errno);
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
}

void fsync_directory(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw os_error("open directory " + dir.string(), errno);
  if (::fsync(fd.get()) != 0) throw os_error("fsync directory " + dir.string(), errno);
}

void replace_file(const fs::path& path, std::string_view content, bool sync_directory) {
  with_context("write " + path.string(), [&] {
    if (path.filename().empty()) throw Error("path names no file");
    fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    fs::path tmp = dir / ("." + path.filename().string() + "." + std::to_string(::getpid()) + "-" +
                          std::to_string(temp_counter.fetch_add(1)) + ".tmp");
    // O_EXCL: a leftover of a crashed process with a recycled pid is never
    // written through; the call fails instead of sharing a file.
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0) throw os_error("create " + tmp.string(), errno);
    try {
      write_all(fd.get(), content);
      // Before the rename, in every mode: a rename that reaches the disk
      // ahead of the data would leave an empty or torn file in its place.
      if (::fsync(fd.get()) != 0) throw os_error("fsync " + tmp.string(), errno);
      fd.reset();
      if (::rename(tmp.c_str(), path.c_str()) != 0) throw os_error("rename " + tmp.string(), errno);
    } catch (...) {
      fd.reset();
      ::unlink(tmp.c_str());
      throw;
    }
    // Without this the rename itself may be lost on power failure, bringing
    // back the old content after the caller was told the new one is safe.
    if (sync_directory) fsync_directory(dir);
  });
}

}  // namespace

void write_file_durable(const fs::path& path, std::string_view content) {
  replace_file(path, content, true);
}

void write_file_revertible(const fs::path& path, std::string_view content) {
  replace_file(path, content, false);
}

}  // namespace drovar
