// Who owns a temporary directory, written into its name, and the sweep that
// reclaims the directories of owners that are gone.
//
// A process killed outright (SIGKILL, the OOM killer, a power cut) never runs
// the code that removes its temporary directories, and they may hold task
// arguments. So every TempDir name carries its owner: the process id, the
// process's start time (clock ticks since boot, so a reused process id is
// told apart) and its pid namespace (so that processes of another container
// sharing the directory are never judged by ids that mean something else
// here):
//
//   {prefix}{pid}-{start}-{pidns}-{six random characters}
//
// A later start sweeps the directories whose owner no longer runs. A live
// owner's directory is never touched: same pid, same start time, same
// namespace means the owner may still be using it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace drovar {

struct TempDirOwner {
  std::uint64_t pid = 0;
  std::uint64_t start_ticks = 0;  // field 22 of /proc/{pid}/stat
  std::uint64_t pid_ns = 0;       // inode of /proc/{pid}/ns/pid
  bool operator==(const TempDirOwner&) const = default;
};

// This process, as a directory name records it; nothing when /proc cannot
// tell (the name then carries no owner and is never swept).
std::optional<TempDirOwner> this_process_owner();

// "{pid}-{start}-{pidns}-": what follows the prefix in a TempDir name.
std::string owner_tag(const TempDirOwner& owner);

// The owner recorded in `name` when it begins with `family` and ends with an
// owner tag and six characters of [A-Za-z0-9] (read from the end, so any
// prefix of the family fits); nothing for any other name.
std::optional<TempDirOwner> parse_owned_name(std::string_view name, std::string_view family);

// What /proc says of a process id now.
struct ProcessLook {
  enum class Kind { kRunning, kGone, kUnknown };
  Kind kind = Kind::kUnknown;
  std::uint64_t start_ticks = 0;  // kRunning only
};
ProcessLook look_up_process(std::uint64_t pid);

// Whether a directory of `owner` may be removed, seen from a process in pid
// namespace `own_pid_ns` that finds the owner's pid as `look`: only when the
// namespace is ours and the process is gone (a zombie counts as gone) or
// another process now has its id. Pure.
bool owner_is_gone(const TempDirOwner& owner, std::uint64_t own_pid_ns, const ProcessLook& look);

// Removes every directory in `dir` (the system temporary directory when
// empty) whose name is one of this family's (begins with `family`, e.g.
// "tressel-", ends with an owner tag and the random part), that belongs to
// this user, and whose owner is gone. Symbolic links and other users'
// entries are left alone; errors only skip an entry. Returns how many
// directories were removed. Blocking: directory scans and removals.
std::size_t sweep_dead_owners_dirs(std::string_view family, std::filesystem::path dir = {});

}  // namespace drovar
