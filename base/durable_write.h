// The one way to replace a file, and so the one way to make new content
// survive a crash or a power loss: a new file in the same directory, written
// and fsynced before it has a name (an unnamed O_TMPFILE file where the
// filesystem has them, else a named temporary), then linked or renamed over
// the target, then the directory fsynced. Files that need not survive a crash
// take the same path with fewer fsyncs.
//
// A reader sees either the old content or the new, never a mixture; with
// Sync::kDurable, once the call returns the new content is on disk. Blocking:
// a coroutine runs it on the BlockingPool.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace drovar {

// How far a replacement has gone toward the disk when the call returns.
enum class Sync {
  // Data and name: the new content survives a crash or a power loss.
  kDurable,
  // Data only: a power loss may bring back the old content, never a torn or
  // empty file. One disk flush less, for files whose previous content is a
  // state the program can always return to.
  kRevertible,
  // Nothing: atomic for readers while the machine runs, for scratch and
  // output files that need not outlive a crash.
  kNone,
};

struct ReplaceOptions {
  Sync sync = Sync::kDurable;
  // Permissions of the new file before the umask: 0600 for a file that holds
  // secrets, so that no other user can read it even for a moment.
  unsigned mode = 0666;
};

// Replaces `path` with `content`; every other replacement of a file in this
// program goes through here. A temporary name, when one is needed, is
// ".{name}.{pid}-{n}.tmp", with `n` unique per call within the process, so
// that two writers of one target (even on two threads) never share it; the
// last rename wins and the target always holds one writer's complete content.
// The directory must exist. On failure the temporary file is removed and
// Error is thrown with the context "write {path}".
void replace_file(const std::filesystem::path& path, std::string_view content,
                  ReplaceOptions options = {});

// replace_file with Sync::kDurable.
void write_file_durable(const std::filesystem::path& path, std::string_view content);

// replace_file with Sync::kRevertible.
void write_file_revertible(const std::filesystem::path& path, std::string_view content);

}  // namespace drovar
