// File-system helpers: owned temporary directories and the one durable-write path.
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
  // fsync the file before the rename and the directory after it, so the new
  // content survives a crash; without it the rename is still atomic.
  bool durable = true;
  // Permissions of the new file (before the umask): 0600 for a file that
  // holds secrets, so that no other user can read it even for a moment.
  unsigned mode = 0644;
};

// Replaces `path` with `content` atomically: writes a hidden temporary file
// ".{name}.{pid}.tmp" in the same directory, then renames it over `path`.
// Throws Error with the context "write {path}".
void write_file_atomic(const std::filesystem::path& path, std::string_view content,
                       WriteOptions options = {});

// Reads a whole file. Throws Error with the context "read {path}".
std::string read_file(const std::filesystem::path& path);

}  // namespace drovar
