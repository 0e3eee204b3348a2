// What a Run's process leaves behind outside its process group: children it
// started in a session of their own (`setsid -f`), daemons that double-forked
// away, anything that left the group. wardel is the child subreaper of its
// Run, so every such orphan becomes wardel's child instead of init's, and
// when the Run ends wardel kills and reaps every process still below it.
//
// The process group catches the ordinary children; this is what makes the
// guarantee hold for the rest: nothing a Run starts outlives the Run, however
// it ends (by itself, at its deadline, or cancelled).
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string_view>
#include <vector>

namespace drovar::wardel {

// Makes this process the child subreaper of everything it starts. Returns
// false (errno set) when the kernel refuses.
bool become_subreaper();

// The fields of /proc/PID/stat that matter here: the state letter and the
// parent's id. Nothing for text that is not such a line. The command name may
// hold spaces and parentheses, so the fields are read after its last ')'.
struct ProcStat {
  char state = '?';
  pid_t parent = 0;
};
std::optional<ProcStat> parse_proc_stat(std::string_view text);

// Every live (not zombie) descendant of `root`, read from /proc.
std::vector<pid_t> live_descendants(pid_t root);

// Kills every descendant of this process with SIGKILL, in rounds (one may
// fork while a round runs), and reaps what became its children, until none is
// left or `rounds` have passed. Call it only once the Run's own process has
// been reaped: it reaps any child. Returns how many processes it killed.
boost::asio::awaitable<std::size_t> end_leftovers(int rounds = 200);

}  // namespace drovar::wardel
