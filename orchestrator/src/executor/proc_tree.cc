#include "executor/proc_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"

namespace drovar {
namespace {

// Splits on single spaces (the separator /proc uses).
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    auto space = text.find(' ');
    std::string_view field = text.substr(0, space);
    if (!field.empty()) fields.push_back(field);
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return fields;
}

// Reads a small /proc file whole. /proc files are generated on read and never
// block on a disk, so a plain read is cheap; std::ifstream would cost more
// than the read itself.
bool read_small_file(const char* path, std::string& out) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  std::array<char, 4096> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
    if (out.size() > (1u << 20)) break;  // no /proc file we read is near this
  }
  ::close(fd);
  return true;
}

std::uint64_t page_bytes() {
  static const std::uint64_t kPage = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return kPage;
}

std::optional<ProcSample> read_stat(pid_t pid, std::string& buffer) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  if (!read_small_file(path, buffer)) return std::nullopt;
  return parse_proc_stat(buffer, page_bytes());
}

bool children_lists_available() {
  static const bool kAvailable = ::access("/proc/self/task/", F_OK) == 0 && [] {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(::getpid()));
    return ::access(path, R_OK) == 0;
  }();
  return kAvailable;
}

// The children of every thread of `pid` (a thread that starts a process is
// that process's parent as the kernel lists it). A process of one thread has
// one list, read without listing its threads.
void append_children(pid_t pid, std::uint64_t threads, std::vector<pid_t>& out,
                     std::string& buffer) {
  if (threads <= 1) {
    char path[80];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(pid),
                  static_cast<int>(pid));
    if (read_small_file(path, buffer)) {
      for (pid_t child : parse_pid_list(buffer)) out.push_back(child);
    }
    return;
  }
  char dir_path[64];
  std::snprintf(dir_path, sizeof dir_path, "/proc/%d/task", static_cast<int>(pid));
  DIR* dir = ::opendir(dir_path);
  if (dir == nullptr) return;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string path = std::string(dir_path) + "/" + entry->d_name + "/children";
    if (!read_small_file(path.c_str(), buffer)) continue;
    for (pid_t child : parse_pid_list(buffer)) out.push_back(child);
  }
  ::closedir(dir);
}

// Without children lists: every process's parent from one pass over /proc.
std::vector<ProcSample> scan_all(std::string& buffer) {
  std::vector<ProcSample> all;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return all;
  while (dirent* entry = ::readdir(dir)) {
    auto pid = parse_decimal_u64(entry->d_name);
    if (!pid || *pid == 0 || *pid > 0x7fffffff) continue;
    if (auto sample = read_stat(static_cast<pid_t>(*pid), buffer)) all.push_back(*sample);
  }
  ::closedir(dir);
  return all;
}

}  // namespace

std::optional<ProcSample> parse_proc_stat(std::string_view text, std::uint64_t page_bytes) {
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  auto pid = parse_decimal_u64(trim_space(text.substr(0, open)));
  // Fields after the name, numbered from 3 (state) as proc(5) does.
  std::vector<std::string_view> fields = split_fields(trim_space(text.substr(close + 1)));
  auto field = [&](std::size_t number) -> std::optional<std::uint64_t> {
    if (number < 3 || number - 3 >= fields.size()) return std::nullopt;
    return parse_decimal_u64(fields[number - 3]);
  };
  auto ppid = field(4);
  auto utime = field(14), stime = field(15);
  auto cutime = field(16), cstime = field(17);  // signed in the kernel, never negative in practice
  auto threads = field(20), start = field(22), rss = field(24);
  if (!pid || fields.empty() || fields[0].size() != 1 || !ppid || !utime || !stime || !cutime ||
      !cstime || !threads || !start || !rss) {
    return std::nullopt;
  }
  ProcSample s;
  s.pid = static_cast<pid_t>(*pid);
  s.ppid = static_cast<pid_t>(*ppid);
  s.state = fields[0][0];
  s.own_ticks = *utime + *stime;
  s.reaped_ticks = *cutime + *cstime;
  s.threads = *threads;
  s.start_ticks = *start;
  s.rss_bytes = *rss * page_bytes;
  return s;
}

std::vector<pid_t> parse_pid_list(std::string_view text) {
  std::vector<pid_t> pids;
  for (std::string_view field : split_fields(trim_space(text))) {
    auto pid = parse_decimal_u64(field);
    if (!pid || *pid == 0 || *pid > 0x7fffffff) break;
    pids.push_back(static_cast<pid_t>(*pid));
  }
  return pids;
}

std::optional<std::uint64_t> parse_status_peak_rss(std::string_view text) {
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.starts_with("VmHWM:")) continue;
    std::string_view rest = trim_space(line.substr(6));
    auto kb = parse_decimal_u64(rest.substr(0, rest.find(' ')));
    if (!kb) return std::nullopt;
    return *kb * 1024;
  }
  return std::nullopt;
}

std::optional<MemInfo> parse_meminfo(std::string_view text) {
  std::optional<std::uint64_t> total, available;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    if (name != "MemTotal" && name != "MemAvailable") continue;
    std::string_view rest = trim_space(line.substr(colon + 1));
    auto kb = parse_decimal_u64(rest.substr(0, rest.find(' ')));
    if (!kb) continue;
    (name == "MemTotal" ? total : available) = *kb * 1024;
  }
  if (!total || !available) return std::nullopt;
  return MemInfo{*total, *available};
}

std::vector<ProcSample> read_process_tree(pid_t root) {
  std::vector<ProcSample> tree;
  if (root <= 0) return tree;
  std::string buffer;
  if (!children_lists_available()) {
    std::vector<ProcSample> all = scan_all(buffer);
    std::unordered_map<pid_t, std::vector<const ProcSample*>> by_parent;
    const ProcSample* top = nullptr;
    for (const auto& s : all) {
      by_parent[s.ppid].push_back(&s);
      if (s.pid == root) top = &s;
    }
    if (top == nullptr) return tree;
    tree.push_back(*top);
    for (std::size_t i = 0; i < tree.size(); ++i) {
      auto it = by_parent.find(tree[i].pid);
      if (it == by_parent.end()) continue;
      for (const ProcSample* child : it->second) tree.push_back(*child);
    }
    return tree;
  }
  std::unordered_set<pid_t> seen;
  std::vector<pid_t> queue{root};
  std::vector<pid_t> children;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    pid_t pid = queue[i];
    if (!seen.insert(pid).second) continue;
    auto sample = read_stat(pid, buffer);
    if (!sample) continue;  // ended meanwhile
    tree.push_back(*sample);
    children.clear();
    append_children(pid, sample->threads, children, buffer);
    queue.insert(queue.end(), children.begin(), children.end());
  }
  return tree;
}

std::optional<MemInfo> read_meminfo() {
  std::string text;
  if (!read_small_file("/proc/meminfo", text)) return std::nullopt;
  return parse_meminfo(text);
}

bool reset_peak_rss(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/clear_refs", static_cast<int>(pid));
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool written = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return written;
}

std::optional<std::uint64_t> read_peak_rss(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  std::string text;
  if (!read_small_file(path, text)) return std::nullopt;
  return parse_status_peak_rss(text);
}

std::uint64_t boot_ticks_now() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  static const std::uint64_t kHz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * kHz +
         static_cast<std::uint64_t>(now.tv_nsec) * kHz / 1'000'000'000;
}

std::uint64_t micros_per_tick() {
  static const std::uint64_t kMicros =
      1'000'000 / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return kMicros;
}

std::size_t kill_process_tree(pid_t root) {
  // Stop first, so that no process of the tree can start another while it is
  // being killed: keep reading the tree until a pass finds nothing new.
  std::unordered_set<pid_t> stopped;
  std::vector<ProcSample> tree;
  for (int pass = 0; pass < 8; ++pass) {
    tree = read_process_tree(root);
    bool fresh = false;
    for (const auto& p : tree) {
      if (stopped.insert(p.pid).second) {
        ::kill(p.pid, SIGSTOP);
        fresh = true;
      }
    }
    if (!fresh) break;
  }
  // Killed from the last reading only: a stopped process cannot end, so its
  // pid cannot have been taken by an unrelated process meanwhile.
  std::size_t killed = 0;
  for (const auto& p : tree) {
    if (::kill(p.pid, SIGKILL) == 0) ++killed;
  }
  return killed;
}

}  // namespace drovar
