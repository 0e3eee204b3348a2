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

// Writes `content` into a new file under `tmp`, fsynced when `sync` says so.
void write_named_temporary(const fs::path& tmp, std::string_view content,
                           const ReplaceOptions& options) {
  // O_EXCL: a leftover of a crashed process with a recycled pid is never
  // written through; the call fails instead of sharing a file.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
               static_cast<mode_t>(options.mode)));
  if (fd.get() < 0) throw os_error("create " + tmp.string(), errno);
  try {
    write_all(fd.get(), content);
    if (options.sync != Sync::kNone && ::fsync(fd.get()) != 0) {
      throw os_error("fsync " + tmp.string(), errno);
    }
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

// Renames `tmp` over `path`, removing `tmp` when that fails.
void rename_into_place(const fs::path& tmp, const fs::path& path) {
  if (::rename(tmp.c_str(), path.c_str()) == 0) return;
  int error = errno;
  ::unlink(tmp.c_str());
  throw os_error("rename " + tmp.string(), error);
}

// An unnamed file is given its name through /proc, which needs no privilege,
// unlike linkat's AT_EMPTY_PATH. Asked once: without /proc every unnamed file
// would be written and fsynced for nothing before the named path took over.
bool can_name_unnamed_files() {
  static const bool kProcFds = ::access("/proc/self/fd", F_OK) == 0;
  return kProcFds;
}

// Puts the new content in place from a file that has no name until its data
// is on disk. The fsync then covers the file alone: a file created under a
// name is new in its directory, and some filesystems (ext4 without a journal)
// write that directory out with every such fsync. Returns false, having
// changed nothing, where the filesystem has no unnamed files.
bool replace_from_unnamed(const fs::path& dir, const fs::path& path, const fs::path& tmp,
                          std::string_view content, const ReplaceOptions& options) {
  if (!can_name_unnamed_files()) return false;
  Fd fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(options.mode)));
  if (fd.get() < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return false;
    throw os_error("create a file in " + dir.string(), errno);
  }
  write_all(fd.get(), content);
  if (options.sync != Sync::kNone && ::fsync(fd.get()) != 0) {
    throw os_error("fsync a new file in " + dir.string(), errno);
  }
  std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  // A target that does not exist yet gets its name straight away.
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return true;
  }
  if (errno != EEXIST) throw os_error("link " + path.string(), errno);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    throw os_error("link " + tmp.string(), errno);
  }
  rename_into_place(tmp, path);
  return true;
}

}  // namespace

void replace_file(const fs::path& path, std::string_view content, ReplaceOptions options) {
  with_context("write " + path.string(), [&] {
    if (path.filename().empty()) throw Error("path names no file");
    fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    fs::path tmp = dir / ("." + path.filename().string() + "." + std::to_string(::getpid()) + "-" +
                          std::to_string(temp_counter.fetch_add(1)) + ".tmp");
    // Whenever it is fsynced at all, the data is fsynced before any name
    // points at it: a rename that reaches the disk ahead of the data would
    // leave an empty or torn file in the target's place.
    if (!replace_from_unnamed(dir, path, tmp, content, options)) {
      write_named_temporary(tmp, content, options);
      rename_into_place(tmp, path);
    }
    // Without this the new name may be lost on power failure, bringing back
    // the old content after the caller was told the new one is safe.
    if (options.sync == Sync::kDurable) fsync_directory(dir);
  });
}

void write_file_durable(const fs::path& path, std::string_view content) {
  replace_file(path, content, {.sync = Sync::kDurable});
}

void write_file_revertible(const fs::path& path, std::string_view content) {
  replace_file(path, content, {.sync = Sync::kRevertible});
}

}  // namespace drovar
