#include "base/temp_owner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace drovar {
namespace fs = std::filesystem;

namespace {

std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool random_part(std::string_view text) {
  if (text.size() != 6) return false;
  for (char c : text) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

// The inode number in "pid:[4026531836]", the target of /proc/{pid}/ns/pid.
std::optional<std::uint64_t> pid_namespace(const std::string& proc_dir) {
  std::error_code ec;
  fs::path target = fs::read_symlink(proc_dir + "/ns/pid", ec);
  if (ec) return std::nullopt;
  std::string text = target.native();
  auto open = text.find('[');
  auto close = text.rfind(']');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  return parse_number(std::string_view(text).substr(open + 1, close - open - 1));
}

// The fields of /proc/{pid}/stat after the command name, whose closing
// parenthesis is the last one in the line (the name itself may hold any).
std::optional<std::vector<std::string>> stat_fields(const std::string& proc_dir, int& error) {
  std::ifstream in(proc_dir + "/stat");
  if (!in) {
    error = errno;
    return std::nullopt;
  }
  std::string line;
  std::getline(in, line);
  auto paren = line.rfind(')');
  if (paren == std::string::npos) {
    error = 0;
    return std::nullopt;
  }
  std::istringstream rest(line.substr(paren + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(std::move(field));
  return fields;
}

// Field 22 (start time) is the 20th after the command name: state is field 3.
constexpr std::size_t kStateIndex = 0;
constexpr std::size_t kStartTimeIndex = 19;

}  // namespace

std::optional<TempDirOwner> this_process_owner() {
  int error = 0;
  auto fields = stat_fields("/proc/self", error);
  auto ns = pid_namespace("/proc/self");
  if (!fields || fields->size() <= kStartTimeIndex || !ns) return std::nullopt;
  auto start = parse_number((*fields)[kStartTimeIndex]);
  if (!start) return std::nullopt;
  return TempDirOwner{static_cast<std::uint64_t>(::getpid()), *start, *ns};
}

std::string owner_tag(const TempDirOwner& owner) {
  return std::to_string(owner.pid) + "-" + std::to_string(owner.start_ticks) + "-" +
         std::to_string(owner.pid_ns) + "-";
}

std::optional<TempDirOwner> parse_owned_name(std::string_view name, std::string_view family) {
  if (name.substr(0, family.size()) != family) return std::nullopt;
  // From the end: random part, namespace, start time, then the pid, which
  // runs back to the prefix's last dash.
  std::string_view fields[4];
  std::string_view rest = name.substr(family.size());
  for (int i = 3; i >= 1; --i) {
    auto dash = rest.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    fields[i] = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
  }
  auto dash = rest.rfind('-');
  fields[0] = dash == std::string_view::npos ? rest : rest.substr(dash + 1);
  if (!random_part(fields[3])) return std::nullopt;
  auto pid = parse_number(fields[0]);
  auto start = parse_number(fields[1]);
  auto ns = parse_number(fields[2]);
  if (!pid || !start || !ns || *pid == 0) return std::nullopt;
  return TempDirOwner{*pid, *start, *ns};
}

ProcessLook look_up_process(std::uint64_t pid) {
  std::string dir = "/proc/" + std::to_string(pid);
  int error = 0;
  auto fields = stat_fields(dir, error);
  if (!fields) {
    return {error == ENOENT || error == ESRCH ? ProcessLook::Kind::kGone
                                              : ProcessLook::Kind::kUnknown};
  }
  if (fields->size() <= kStartTimeIndex) return {ProcessLook::Kind::kUnknown};
  // A zombie will never clean up after itself: it is gone but for its entry.
  if ((*fields)[kStateIndex] == "Z" || (*fields)[kStateIndex] == "X") {
    return {ProcessLook::Kind::kGone};
  }
  auto start = parse_number((*fields)[kStartTimeIndex]);
  if (!start) return {ProcessLook::Kind::kUnknown};
  return {ProcessLook::Kind::kRunning, *start};
}

bool owner_is_gone(const TempDirOwner& owner, std::uint64_t own_pid_ns, const ProcessLook& look) {
  // Another namespace's ids say nothing about processes here.
  if (owner.pid_ns != own_pid_ns) return false;
  switch (look.kind) {
    case ProcessLook::Kind::kGone: return true;
    case ProcessLook::Kind::kRunning: return look.start_ticks != owner.start_ticks;
    case ProcessLook::Kind::kUnknown: return false;
  }
  return false;
}

std::size_t sweep_dead_owners_dirs(std::string_view family, fs::path dir) {
  auto self = this_process_owner();
  if (!self) return 0;  // without /proc nobody's liveness can be judged
  std::error_code ec;
  if (dir.empty()) {
    dir = fs::temp_directory_path(ec);
    if (ec) dir = "/tmp";
  }
  std::size_t removed = 0;
  fs::directory_iterator entries(dir, ec);
  if (ec) return 0;
  for (fs::directory_iterator end; entries != end; entries.increment(ec)) {
    if (ec) break;
    const fs::path& path = entries->path();
    auto owner = parse_owned_name(path.filename().native(), family);
    if (!owner) continue;
    // lstat: a symbolic link is never followed, and only this user's own
    // directories are candidates (another user's are theirs to judge).
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    if (!owner_is_gone(*owner, self->pid_ns, look_up_process(owner->pid))) continue;
    std::error_code remove_error;
    fs::remove_all(path, remove_error);
    if (!remove_error) ++removed;
  }
  return removed;
}

}  // namespace drovar
