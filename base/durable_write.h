// The one way to replace a file so that the new content survives a crash or a
// power loss: a new file in the same directory, written and fsynced before it
// has a name (an unnamed O_TMPFILE file where the filesystem has them, else a
// named temporary), then linked or renamed over the target, then the
// directory fsynced.
//
// A reader sees either the old content or the new, never a mixture, and once
// the call returns the new content is on disk. Blocking: a coroutine runs it on
// the BlockingPool.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace drovar {

// Replaces `path` with `content` durably. A temporary name, when one is
// needed, is ".{name}.{pid}-{n}.tmp", with `n` unique per call within the process, so
// that two writers of one target (even on two threads) never share it; the
// last rename wins and the target always holds one writer's complete content.
// The new file gets permissions 0666 before the umask. The directory must
// exist. On failure the temporary file is removed and Error is thrown with the
// context "write {path}".
void write_file_durable(const std::filesystem::path& path, std::string_view content);

// The same replacement without the directory fsync: whatever a reader finds,
// even after a power loss, is the old content or the complete new one, but a
// power loss may bring back the old. One disk flush less, for files whose
// previous content is a state the program can always return to.
void write_file_revertible(const std::filesystem::path& path, std::string_view content);

}  // namespace drovar
