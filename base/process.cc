#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/error.h"
#include "base/fd.h"

extern char** environ;

namespace drovar {
namespace asio = boost::asio;
using asio::posix::stream_descriptor;

namespace {

// A child's pipe end sitting on 0, 1 or 2 (the parent runs with a standard
// stream closed) could be overwritten by another stream's dup2 in the child
// before its own dup2 runs; above 2 the file actions cannot step on each other.
Fd above_stdio(Fd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) throw os_error("move pipe descriptor", errno);
  return Fd(moved);
}

Pipe make_pipe() {
  Pipe pipe = make_cloexec_pipe();
  return {above_stdio(std::move(pipe.read)), above_stdio(std::move(pipe.write))};
}

void check_spawn_setup(int rc, const char* step) {
  if (rc != 0) throw os_error(step, rc);
}

class FileActions {
 public:
  FileActions() { check_spawn_setup(::posix_spawn_file_actions_init(&actions_), "file actions"); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  SpawnAttr() { check_spawn_setup(::posix_spawnattr_init(&attr_), "spawn attributes"); }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Wires one standard stream of the child. Returns the parent's end for a pipe.
// The child's end is kept in `child_end` until the spawn is over; being
// close-on-exec, it reaches the child only through the dup2, which clears the
// flag on the target alone.
Fd wire_stream(FileActions& actions, Stdio mode, int target, Fd& child_end) {
  bool child_reads = target == STDIN_FILENO;
  switch (mode) {
    case Stdio::kInherit: return Fd();
    case Stdio::kNull:
      check_spawn_setup(::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                                           child_reads ? O_RDONLY : O_WRONLY, 0),
                        "redirect to /dev/null");
      return Fd();
    case Stdio::kPipe: {
      Pipe pipe = make_pipe();
      child_end = std::move(child_reads ? pipe.read : pipe.write);
      check_spawn_setup(::posix_spawn_file_actions_adddup2(actions.get(), child_end.get(), target),
                        "redirect to pipe");
      return std::move(child_reads ? pipe.write : pipe.read);
    }
  }
  return Fd();
}

std::unique_ptr<stream_descriptor> wrap(const asio::any_io_executor& ex, Fd fd) {
  if (fd.get() < 0) return nullptr;
  auto stream = std::make_unique<stream_descriptor>(ex);
  stream->assign(fd.get());
  fd.release();
  return stream;
}

// posix_spawn reports a failed chdir and a failed exec with the same errno
// (ENOENT for both a missing directory and a missing program), so after a
// failure the directory is examined to tell which one it was.
int cwd_problem(const std::filesystem::path& cwd) {
  struct stat st;
  if (::stat(cwd.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (::access(cwd.c_str(), X_OK) != 0) return errno;
  return 0;
}

ExitStatus to_exit_status(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return {.code = info.si_status, .signal = 0};
  return {.code = -1, .signal = info.si_status};  // CLD_KILLED or CLD_DUMPED
}

}  // namespace

struct Child::Impl {
  explicit Impl(const asio::any_io_executor& ex) : exit_watch_(ex) {}
  ~Impl();

  // Takes charge of a freshly spawned child; from here on it is killed and
  // reaped when this object goes.
  void adopt(pid_t pid);

  std::optional<ExitStatus> try_wait();
  asio::awaitable<ExitStatus> wait();
  void signal(int sig);
  asio::awaitable<ExitStatus> terminate(std::chrono::milliseconds grace);

  // Both return 0 or an errno value, and expect `mu_` held.
  int send_locked(int sig);
  int reap_locked(int flags);

  pid_t pid_ = -1;
  // Kept apart from exit_watch_ so signal() on another thread never touches
  // the asio object a pending wait() is using.
  int pidfd_ = -1;
  stream_descriptor exit_watch_;
  std::unique_ptr<stream_descriptor> stdin_;
  std::unique_ptr<stream_descriptor> stdout_;
  std::unique_ptr<stream_descriptor> stderr_;

  // signal() may run on another thread while wait() reaps. Reaping and
  // signalling under one lock means a signal never goes out after the reap,
  // when the pid and the group id may already belong to someone else.
  std::mutex mu_;
  bool reaped_ = false;
  ExitStatus status_;
};

void Child::Impl::adopt(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    int err = errno;
    // Without a pidfd the child cannot be awaited; it must not be left running.
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw os_error("open pidfd", err);
  }
  pid_ = pid;
  pidfd_ = fd;
  exit_watch_.assign(fd);
}

Child::Impl::~Impl() {
  if (pid_ > 0) {
    std::lock_guard lock(mu_);
    if (!reaped_) {
      send_locked(SIGKILL);
      // Blocking is brief: the child is already dying from SIGKILL. A failure
      // here cannot be reported from a destructor and leaves only a zombie.
      reap_locked(0);
    }
  }
  if (pidfd_ >= 0 && !exit_watch_.is_open()) ::close(pidfd_);
}

int Child::Impl::send_locked(int sig) {
  if (::kill(-pid_, sig) == 0) return 0;
  if (errno != ESRCH) return errno;
  // The group is empty when the child moved itself to another one; the pidfd
  // still names exactly our child.
  if (::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0) == 0) return 0;
  return errno;
}

int Child::Impl::reap_locked(int flags) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | flags) != 0) {
    if (errno != EINTR) return errno;
  }
  if (info.si_pid == 0) return 0;  // WNOHANG and still running
  reaped_ = true;
  status_ = to_exit_status(info);
  return 0;
}

std::optional<ExitStatus> Child::Impl::try_wait() {
  std::lock_guard lock(mu_);
  if (!reaped_) {
    if (int err = reap_locked(WNOHANG)) throw os_error("reap pid " + std::to_string(pid_), err);
    if (!reaped_) return std::nullopt;
  }
  return status_;
}

asio::awaitable<ExitStatus> Child::Impl::wait() {
  for (;;) {
    // Reaping with WNOHANG after each wake-up makes a spurious readiness cost
    // one more round instead of a blocked thread.
    if (auto status = try_wait()) co_return *status;
    // A cancelled wait throws here and leaves the child unreaped.
    co_await exit_watch_.async_wait(stream_descriptor::wait_read, asio::use_awaitable);
  }
}

void Child::Impl::signal(int sig) {
  std::lock_guard lock(mu_);
  if (reaped_) return;
  int err = send_locked(sig);
  // ESRCH: nothing is left to receive it, which is what the caller wants.
  if (err != 0 && err != ESRCH) throw os_error("signal pid " + std::to_string(pid_), err);
}

asio::awaitable<ExitStatus> Child::Impl::terminate(std::chrono::milliseconds grace) {
  using namespace asio::experimental::awaitable_operators;
  if (auto status = try_wait()) co_return *status;
  signal(SIGTERM);
  asio::steady_timer timer(co_await asio::this_coro::executor, grace);
  co_await (exit_watch_.async_wait(stream_descriptor::wait_read, asio::use_awaitable) ||
            timer.async_wait(asio::use_awaitable));
  // SIGKILL even when the child went by itself within the grace: a grandchild
  // that ignored SIGTERM must not outlive it. The unreaped leader still holds
  // the group id, so the signal cannot reach a stranger.
  signal(SIGKILL);
  co_return co_await wait();
}

Child Child::spawn(const asio::any_io_executor& ex, const SpawnOptions& options) {
  return with_context("spawn " + options.program, [&] {
    // Allocated before the spawn, so nothing can fail between the child's
    // start and the moment something owns it.
    auto impl = std::make_unique<Impl>(ex);

    FileActions actions;
    if (options.cwd) {
      check_spawn_setup(::posix_spawn_file_actions_addchdir_np(actions.get(), options.cwd->c_str()),
                        "change directory");
    }
    Fd child_stdin, child_stdout, child_stderr;
    Fd parent_stdin = wire_stream(actions, options.stdin_mode, STDIN_FILENO, child_stdin);
    Fd parent_stdout = wire_stream(actions, options.stdout_mode, STDOUT_FILENO, child_stdout);
    Fd parent_stderr = wire_stream(actions, options.stderr_mode, STDERR_FILENO, child_stderr);
    // Nothing else of ours reaches the child. Sockets the runtime opened
    // without close-on-exec (the mesh's connections and listeners among them)
    // would otherwise live on in long-lived children, so a peer would never see
    // this process's connections close when it dies.
    check_spawn_setup(::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1),
                      "close inherited descriptors");

    // A group of its own keeps a terminal's Ctrl-C away from the child and lets
    // one kill(-pgid) reach everything it starts. Mask and dispositions are
    // reset because the parent may block or ignore signals (SIGPIPE above all)
    // that the child must handle the ordinary way.
    SpawnAttr attr;
    sigset_t empty, all;
    ::sigemptyset(&empty);
    ::sigfillset(&all);
    check_spawn_setup(
        ::posix_spawnattr_setflags(
            attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
        "spawn flags");
    check_spawn_setup(::posix_spawnattr_setpgroup(attr.get(), 0), "process group");
    check_spawn_setup(::posix_spawnattr_setsigmask(attr.get(), &empty), "signal mask");
    check_spawn_setup(::posix_spawnattr_setsigdefault(attr.get(), &all), "signal defaults");

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(options.program.c_str()));
    for (const auto& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> env_entries;
    std::vector<char*> envp;
    char** env = environ;
    if (options.env) {
      for (const auto& [key, value] : *options.env) env_entries.push_back(key + "=" + value);
      for (auto& entry : env_entries) envp.push_back(entry.data());
      envp.push_back(nullptr);
      env = envp.data();
    }

    // The PATH search uses the parent's PATH, as execvp does, even when `env`
    // gives the child another one.
    pid_t pid = -1;
    int rc =
        ::posix_spawnp(&pid, options.program.c_str(), actions.get(), attr.get(), argv.data(), env);
    if (rc != 0) {
      if (options.cwd) {
        if (int err = cwd_problem(*options.cwd)) {
          throw os_error("working directory " + options.cwd->string(), err);
        }
      }
      throw os_error("start", rc);
    }
    impl->adopt(pid);
    impl->stdin_ = wrap(ex, std::move(parent_stdin));
    impl->stdout_ = wrap(ex, std::move(parent_stdout));
    impl->stderr_ = wrap(ex, std::move(parent_stderr));
    // The child's pipe ends close here, when their Fds go: from now on only the
    // child holds them, so its exit brings end-of-file.
    return Child(std::move(impl));
  });
}

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

pid_t Child::pid() const { return impl_ ? impl_->pid_ : -1; }

std::unique_ptr<stream_descriptor>& Child::stdin_pipe() { return impl_->stdin_; }
std::unique_ptr<stream_descriptor>& Child::stdout_pipe() { return impl_->stdout_; }
std::unique_ptr<stream_descriptor>& Child::stderr_pipe() { return impl_->stderr_; }

// The coroutines live on Impl, so a pending one does not depend on where the
// Child object itself sits.
asio::awaitable<ExitStatus> Child::wait() { return impl_->wait(); }
std::optional<ExitStatus> Child::try_wait() { return impl_->try_wait(); }
void Child::signal(int sig) { impl_->signal(sig); }
asio::awaitable<ExitStatus> Child::terminate(std::chrono::milliseconds grace) {
  return impl_->terminate(grace);
}

asio::awaitable<std::variant<std::string, Error>> read_to_end(
    std::unique_ptr<stream_descriptor> pipe) {
  std::string data;
  auto [ec, n] = co_await asio::async_read(*pipe, asio::dynamic_buffer(data),
                                           asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec && ec != asio::error::eof) co_return os_error("read pipe", ec.value());
  co_return data;
}

}  // namespace drovar
