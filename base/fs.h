// File-system helpers: owned temporary directories, scratch-file replacement
// and whole-file reads. Files that must survive a crash are written through
// base/durable_write.h instead.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace drovar {

// A directory in the system temporary directory named `prefix`, the owning
// process's tag ("{pid}-{start}-{pidns}-", see base/temp_owner.h) and six
// random characters, removed with everything in it when its owner drops it.
// Should the process die first, a later sweep of dead owners reclaims it.
class TempDir {
 public:
  // Throws Error ("create temporary directory {prefix}XXXXXX: ...") on failure.
  static TempDir create(std::string_view prefix);

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  // Gives up ownership: the directory stays when this object is dropped.
  std::filesystem::path release();

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

struct WriteOptions {
  // Permissions of the new file (before the umask): 0600 for a file that
  // holds secrets, so that no other user can read it even for a moment.
  unsigned mode = 0644;
};

// Replaces `path` with `content` atomically for readers, but not durably:
// nothing is fsynced, so a crash may leave the old content or none. For
// scratch files and outputs a rerun rewrites. This is base/durable_write's
// replace_file with Sync::kNone (same unique temporary names, same errors:
// the context "write {path}").
void write_file_atomic(const std::filesystem::path& path, std::string_view content,
                       WriteOptions options = {});

// Reads a whole file. Throws Error with the context "read {path}".
std::string read_file(const std::filesystem::path& path);

}  // namespace drovar
