#include "wardel/src/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <map>

#include "base/text.h"

namespace drovar::wardel {
namespace asio = boost::asio;

bool become_subreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  auto close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size()) return std::nullopt;
  std::string_view rest = text.substr(close + 2);  // "S 1234 ..."
  if (rest.size() < 3 || rest[1] != ' ') return std::nullopt;
  std::string_view parent = rest.substr(2, rest.find_first_of(" \n", 2) - 2);
  auto value = parse_decimal_u64(parent);
  if (!value) return std::nullopt;
  return ProcStat{rest[0], static_cast<pid_t>(*value)};
}

namespace {

// Parent → children of every process, zombies left out.
std::multimap<pid_t, pid_t> live_children() {
  std::multimap<pid_t, pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* entry = ::readdir(proc)) {
    auto pid = parse_decimal_u64(entry->d_name);
    if (!pid) continue;
    std::string path = "/proc/" + std::string(entry->d_name) + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // gone meanwhile
    char buffer[1024];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) continue;
    auto stat = parse_proc_stat(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (stat && stat->state != 'Z' && stat->state != 'X') {
      children.emplace(stat->parent, static_cast<pid_t>(*pid));
    }
  }
  ::closedir(proc);
  return children;
}

// Whether this process surely has no child left: every thread's children
// list (/proc/self/task/*/children) is empty. A descendant that is still
// there hangs below a child, the Run's process having been reaped, so the
// common case needs no scan of every process. False when a list cannot be read.
bool surely_childless() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  bool none = true;
  while (dirent* entry = ::readdir(tasks)) {
    if (!parse_decimal_u64(entry->d_name)) continue;
    std::string path = "/proc/self/task/" + std::string(entry->d_name) + "/children";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      none = false;  // no such list on this kernel
      break;
    }
    char byte;
    ssize_t n = ::read(fd, &byte, 1);
    ::close(fd);
    if (n != 0) {
      none = false;
      break;
    }
  }
  ::closedir(tasks);
  return none;
}

void reap_children() {
  for (;;) {
    pid_t r = ::waitpid(-1, nullptr, WNOHANG);
    if (r > 0 || (r < 0 && errno == EINTR)) continue;
    return;  // none ended yet, or none at all
  }
}

}  // namespace

std::vector<pid_t> live_descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children = live_children();
  std::vector<pid_t> found;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t parent = todo.back();
    todo.pop_back();
    auto [begin, end] = children.equal_range(parent);
    for (auto it = begin; it != end; ++it) {
      found.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return found;
}

asio::awaitable<std::size_t> end_leftovers(int rounds) {
  std::size_t killed = 0;
  if (surely_childless()) co_return killed;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int round = 0; round < rounds; ++round) {
    std::vector<pid_t> left = live_descendants(::getpid());
    for (pid_t pid : left) {
      if (::kill(pid, SIGKILL) == 0) ++killed;
    }
    reap_children();
    if (left.empty()) break;
    // Killed processes take a moment to become zombies; one that forked
    // meanwhile shows up in the next round.
    pause.expires_after(std::chrono::milliseconds(5));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  reap_children();
  co_return killed;
}

}  // namespace drovar::wardel
