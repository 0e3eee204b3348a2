#include "wardel/src/workload.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace drovar::wardel {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Which preparation step failed in the child; sent back with its errno.
enum class ChildStep : int {
  kParentWatch,
  kProcessGroup,
  kStreams,
  kDescriptors,
  kResourceLimit,
  kDirectory,
  kExec
};

struct ChildFailure {
  ChildStep step = ChildStep::kExec;
  int detail = 0;  // index of the resource limit for kResourceLimit
  int err = 0;
};

// Everything the child reads, built before the fork.
struct ChildSetup {
  pid_t parent = -1;
  int streams[3] = {-1, -1, -1};  // descriptor for 0, 1, 2; -1 keeps wardel's own
  int failure_fd = -1;
  int highest_fd = 1024;    // where the close-on-exec sweep stops when close_range is missing
  std::vector<char*> argv;  // null-terminated
  std::vector<char*> envp;  // null-terminated
  std::vector<const char*> candidates;
  std::vector<std::pair<int, rlimit>> limits;
  const char* cwd = nullptr;
};

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

[[noreturn]] void fail_in_child(const ChildSetup& s, ChildStep step, int err, int detail = 0) {
  ChildFailure failure{step, detail, err};
  // Nothing more can be done if this write fails: the parent then sees a
  // start followed by exit status 127.
  [[maybe_unused]] ssize_t n = ::write(s.failure_fd, &failure, sizeof failure);
  ::_exit(127);
}

// Runs in the forked child: system calls only, no allocation.
[[noreturn]] void run_child(const ChildSetup& s) {
  // wardel's handlers and blocked signals are no business of the workload.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Die with wardel; if wardel already died, the request came too late.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(s, ChildStep::kParentWatch, errno);
  if (::getppid() != s.parent) ::_exit(127);

  if (::setpgid(0, 0) != 0) fail_in_child(s, ChildStep::kProcessGroup, errno);

  for (int target = 0; target < 3; ++target) {
    int fd = s.streams[target];
    if (fd < 0) continue;
    int rc = fd == target ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, target);
    if (rc < 0) fail_in_child(s, ChildStep::kStreams, errno);
  }
  // Descriptors wardel inherited without close-on-exec must not reach the
  // workload either.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd <= s.highest_fd; ++fd) {
      int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
        fail_in_child(s, ChildStep::kDescriptors, errno);
      }
    }
  }

  for (std::size_t i = 0; i < s.limits.size(); ++i) {
    if (::setrlimit(s.limits[i].first, &s.limits[i].second) != 0) {
      fail_in_child(s, ChildStep::kResourceLimit, errno, static_cast<int>(i));
    }
  }
  if (s.cwd != nullptr && ::chdir(s.cwd) != 0) fail_in_child(s, ChildStep::kDirectory, errno);

  // The PATH search of execvp, over candidates prepared by the parent: a
  // missing or inaccessible entry moves on to the next one, any other failure
  // is the answer; EACCES wins over ENOENT when nothing could be run.
  int err = ENOENT;
  bool saw_eacces = false;
  for (const char* candidate : s.candidates) {
    ::execve(candidate, s.argv.data(), s.envp.data());
    err = errno;
    if (err == EACCES) {
      saw_eacces = true;
    } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV &&
               err != ETIMEDOUT) {
      break;
    }
  }
  if (saw_eacces && (err == ENOENT || err == ENOTDIR)) err = EACCES;
  fail_in_child(s, ChildStep::kExec, err);
}

Error describe(const ChildFailure& failure, const LaunchPlan& plan,
               const std::vector<std::pair<int, rlimit>>& limits) {
  switch (failure.step) {
    case ChildStep::kParentWatch: return os_error("watch for wardel's exit", failure.err);
    case ChildStep::kProcessGroup: return os_error("create process group", failure.err);
    case ChildStep::kStreams: return os_error("connect standard streams", failure.err);
    case ChildStep::kDescriptors: return os_error("close inherited descriptors", failure.err);
    case ChildStep::kResourceLimit: {
      auto i = static_cast<std::size_t>(failure.detail);
      if (i >= plan.resource_limits.size()) return os_error("set resource limit", failure.err);
      return os_error(std::string("set ") + plan.resource_limits[i].name + " to " +
                          std::to_string(limits[i].second.rlim_cur),
                      failure.err);
    }
    case ChildStep::kDirectory:
      return os_error("change directory to " + plan.cwd.value_or(""), failure.err);
    case ChildStep::kExec: return Error(::strerror(failure.err));
  }
  return Error(::strerror(failure.err));
}

// A limit above the current hard limit cannot be granted without privilege;
// the hard limit is already the stricter one, so it is what the child gets.
std::vector<std::pair<int, rlimit>> clamp_limits(
    const std::vector<ResourceLimitRequest>& requests) {
  std::vector<std::pair<int, rlimit>> limits;
  for (const ResourceLimitRequest& r : requests) {
    rlimit current{};
    if (::getrlimit(r.resource, &current) != 0) {
      throw os_error(std::string("read ") + r.name, errno);
    }
    rlim_t value = static_cast<rlim_t>(r.value);
    if (current.rlim_max != RLIM_INFINITY && value > current.rlim_max) value = current.rlim_max;
    limits.emplace_back(r.resource, rlimit{value, value});
  }
  return limits;
}

void read_exact(int fd, void* data, std::size_t size, std::size_t& got) {
  got = 0;
  auto* bytes = static_cast<char*>(data);
  while (got < size) {
    ssize_t n = ::read(fd, bytes + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    got += static_cast<std::size_t>(n);
  }
}

// Waits, without the event loop, until the process behind `pidfd` ends or
// `limit` passes; for the destructor, which cannot await.
void wait_for_exit_blocking(int pidfd, std::chrono::milliseconds limit) {
  pollfd p{pidfd, POLLIN, 0};
  while (::poll(&p, 1, static_cast<int>(limit.count())) < 0 && errno == EINTR) {
  }
}

// A started process: its pid, its pidfd and the read ends of its captured streams.
struct Started {
  pid_t pid = -1;
  Fd pidfd;
  Fd stdout_read;
  Fd stderr_read;
};

Started start_process(const LaunchPlan& plan) {
  ChildSetup setup;
  setup.parent = ::getpid();
  setup.argv = c_strings(plan.argv);
  setup.envp = c_strings(plan.environment);
  for (const std::string& c : plan.candidates) setup.candidates.push_back(c.c_str());
  setup.limits = clamp_limits(plan.resource_limits);
  setup.cwd = plan.cwd ? plan.cwd->c_str() : nullptr;
  if (long max = ::sysconf(_SC_OPEN_MAX); max > 0) setup.highest_fd = static_cast<int>(max);

  // wardel keeps descriptors 0-2 open (see supervise.cc), so every descriptor
  // made here is 3 or above and no dup2 below overwrites another.
  Fd null_fd;
  auto null_device = [&] {
    if (null_fd.get() < 0) {
      null_fd = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (null_fd.get() < 0) throw os_error("open /dev/null", errno);
    }
    return null_fd.get();
  };
  // There is nothing to feed a captured standard input: it reads end of file.
  if (plan.stdin_mode != StreamMode::kInherit) setup.streams[0] = null_device();
  Pipe out_pipe;
  Pipe err_pipe;
  auto output_stream = [&](StreamMode mode, Pipe& pipe) {
    if (mode == StreamMode::kNull) return null_device();
    if (mode == StreamMode::kInherit) return -1;
    pipe = make_cloexec_pipe();
    return pipe.write.get();
  };
  setup.streams[1] = output_stream(plan.stdout_mode, out_pipe);
  setup.streams[2] = output_stream(plan.stderr_mode, err_pipe);
  Pipe failure_pipe = make_cloexec_pipe();
  setup.failure_fd = failure_pipe.write.get();

  // Signals stay blocked across the fork so that none runs wardel's handler
  // in the child before it has reset them.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::fork();
  if (pid == 0) run_child(setup);
  int fork_errno = errno;
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) throw os_error("fork", fork_errno);

  // Also done by the child: whichever runs first makes the group exist before
  // anything signals it; the later call fails harmlessly.
  ::setpgid(pid, pid);
  failure_pipe.write.reset();
  out_pipe.write.reset();
  err_pipe.write.reset();
  null_fd.reset();

  ChildFailure failure;
  std::size_t got = 0;
  read_exact(failure_pipe.read.get(), &failure, sizeof failure, got);
  if (got != 0) {
    // The child wrote its report and exits at once (or is killed here when
    // the report came short).
    if (got != sizeof failure) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (got != sizeof failure) throw Error("lost the start report of the process");
    throw describe(failure, plan, setup.limits);
  }

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Without a pidfd the process cannot be watched; it must not run unwatched.
    int err = errno;
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw os_error("open pidfd", err);
  }
  return Started{pid, Fd(pidfd), std::move(out_pipe.read), std::move(err_pipe.read)};
}

std::unique_ptr<asio::posix::stream_descriptor> watch(const asio::any_io_executor& ex, Fd fd) {
  if (fd.get() < 0) return nullptr;
  return std::make_unique<asio::posix::stream_descriptor>(ex, fd.release());
}

}  // namespace

Workload Workload::start(const asio::any_io_executor& ex, const LaunchPlan& plan) {
  Started started = with_context("spawn " + plan.program, [&] { return start_process(plan); });
  Workload workload(started.pid, watch(ex, std::move(started.pidfd)));
  workload.stdout_ = watch(ex, std::move(started.stdout_read));
  workload.stderr_ = watch(ex, std::move(started.stderr_read));
  return workload;
}

Workload::Workload(Workload&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      end_(other.end_),
      pidfd_(std::move(other.pidfd_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Workload::~Workload() {
  if (reaped_ || pid_ < 0) return;
  signal_group(SIGKILL);
  if (pidfd_) wait_for_exit_blocking(pidfd_->native_handle(), kKillWait);
  int status = 0;
  // Not reaped after kKillWait: the process is stuck in the kernel. It is left
  // to init rather than hang wardel, and dies once the SIGKILL lands.
  while (::waitpid(pid_, &status, WNOHANG) < 0 && errno == EINTR) {
  }
}

void Workload::signal_group(int sig) {
  if (reaped_ || pid_ < 0) return;
  // The group is gone when the leader moved itself to another one; the
  // leader itself is still ours until reaped.
  if (::kill(-pid_, sig) != 0 && errno == ESRCH) ::kill(pid_, sig);
}

asio::awaitable<void> Workload::wait_ended() {
  if (reaped_) co_return;
  auto [ec] = co_await pidfd_->async_wait(asio::posix::descriptor_base::wait_read,
                                          asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  // The process cannot be watched any more: end it, so that reap() has
  // something to reap instead of waiting for a process that may never end.
  if (ec) signal_group(SIGKILL);
}

ProcessEnd Workload::reap() {
  if (reaped_) return end_;
  // The ended leader stays a zombie until reaped, which keeps its process
  // group id from being reused: whatever it left running in the group is
  // killed now, so nothing of the workload outlives the Run and no leftover
  // holds its output pipes open.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (r == pid_) {
    if (WIFEXITED(status)) end_.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) end_.signal = WTERMSIG(status);
  }
  return end_;
}

asio::awaitable<ProcessEnd> Workload::terminate(std::chrono::milliseconds grace) {
  signal_group(SIGTERM);
  if (co_await ended_within(grace)) co_return reap();
  signal_group(SIGKILL);
  if (co_await ended_within(kKillWait)) co_return reap();
  co_return ProcessEnd{};
}

asio::awaitable<bool> Workload::ended_within(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (wait_ended() || timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0;
}

}  // namespace drovar::wardel
