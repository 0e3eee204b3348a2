// A process and everything it started, as /proc shows them: resident memory
// and CPU time per process. The text of /proc files is parsed by pure
// functions (tested with fixture text); the readers around them open a few
// small files per process and start no process of their own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace drovar {

// One process from /proc/{pid}/stat.
struct ProcSample {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';               // 'R', 'S', 'Z', …
  std::uint64_t own_ticks = 0;     // utime + stime: the process's own CPU, all threads
  std::uint64_t reaped_ticks = 0;  // cutime + cstime: children it has waited for
  std::uint64_t start_ticks = 0;   // start time in clock ticks since boot
  std::uint64_t rss_bytes = 0;     // resident pages × `page_bytes`
  std::uint64_t threads = 1;       // num_threads

  std::uint64_t cpu_ticks() const { return own_ticks + reaped_ticks; }
  bool operator==(const ProcSample&) const = default;
};

// Parses one /proc/{pid}/stat line. The command name sits in parentheses and
// may itself hold spaces and parentheses, so fields are counted from the last
// ")". Nothing for a line that does not have every field this needs.
std::optional<ProcSample> parse_proc_stat(std::string_view text, std::uint64_t page_bytes);

// The process ids of a /proc/{pid}/task/{tid}/children file: numbers
// separated by spaces. Anything else ends the list.
std::vector<pid_t> parse_pid_list(std::string_view text);

// VmHWM of a /proc/{pid}/status text: the process's peak resident memory
// since it started or since its peak was last reset, in bytes.
std::optional<std::uint64_t> parse_status_peak_rss(std::string_view text);

struct MemInfo {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

// MemTotal and MemAvailable of /proc/meminfo (given in kB, meaning KiB).
// Nothing when either is missing.
std::optional<MemInfo> parse_meminfo(std::string_view text);

// --- Readers of the live system.

// `root` and all its descendants, root first, parents before children. Empty
// when `root` is gone. Uses the children lists of every thread where the
// kernel offers them, else one scan of /proc. A process that ends while the
// tree is read is simply absent.
std::vector<ProcSample> read_process_tree(pid_t root);

std::optional<MemInfo> read_meminfo();

// Resets the peak resident memory the kernel keeps for `pid` to its current
// resident memory (writes "5" to its clear_refs). False when it cannot.
bool reset_peak_rss(pid_t pid);
// The peak resident memory of `pid` (see parse_status_peak_rss).
std::optional<std::uint64_t> read_peak_rss(pid_t pid);

// Clock ticks since boot now, on the scale of ProcSample::start_ticks.
std::uint64_t boot_ticks_now();
// Microseconds in one clock tick.
std::uint64_t micros_per_tick();

// Stops `root` and every descendant (so none can start another), then kills
// them all with SIGKILL. Returns how many processes were killed. The caller
// that owns `root` still reaps it.
std::size_t kill_process_tree(pid_t root);

}  // namespace drovar
