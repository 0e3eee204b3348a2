// Child processes that never outlive their owner.
//
// Children are started with posix_spawn, each in a process group of its own
// (so a terminal's Ctrl-C reaches the orchestrator first and the orchestrator
// decides what the children get), with signal dispositions and mask reset to
// defaults. Every pipe is created close-on-exec, so no descriptor leaks into a
// sibling child. Exit is awaited through a pidfd; a Child dropped before it was
// reaped is killed (SIGKILL to its process group) and reaped.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace drovar {

enum class Stdio {
  kInherit,  // the parent's own descriptor
  kPipe,     // a pipe the parent reads (stdout/stderr) or writes (stdin)
  kNull,     // /dev/null
};

struct SpawnOptions {
  // Looked up on PATH when it contains no "/".
  std::string program;
  // Arguments after the program name (argv[1:]).
  std::vector<std::string> args;
  // When set, the child's whole environment; otherwise the parent's.
  std::optional<std::map<std::string, std::string>> env;
  // Working directory of the child; the parent's when unset.
  std::optional<std::filesystem::path> cwd;
  Stdio stdin_mode = Stdio::kInherit;
  Stdio stdout_mode = Stdio::kInherit;
  Stdio stderr_mode = Stdio::kInherit;
};

struct ExitStatus {
  int code = -1;   // exit code, or -1 when ended by a signal
  int signal = 0;  // the terminating signal, or 0
  bool success() const { return signal == 0 && code == 0; }
};

class Child {
 public:
  // Starts the child. Throws Error with the operating-system cause when the
  // program cannot be started (not found, not executable, bad cwd).
  static Child spawn(const boost::asio::any_io_executor& ex, const SpawnOptions& options);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills (SIGKILL to the process group) and reaps a child not yet reaped.
  ~Child();

  pid_t pid() const;

  // The parent's ends of the pipes requested with Stdio::kPipe, null otherwise.
  // Callers may move the descriptor out (e.g. into a reader task).
  std::unique_ptr<boost::asio::posix::stream_descriptor>& stdin_pipe();
  std::unique_ptr<boost::asio::posix::stream_descriptor>& stdout_pipe();
  std::unique_ptr<boost::asio::posix::stream_descriptor>& stderr_pipe();

  // Waits for the child to exit and reaps it. Safe to call again afterwards
  // (returns the same status). Supports asio per-operation cancellation; a
  // cancelled wait leaves the child running and unreaped.
  boost::asio::awaitable<ExitStatus> wait();
  // Reaps without blocking; nothing while the child runs.
  std::optional<ExitStatus> try_wait();

  // Sends `sig` to the child's process group; a no-op once reaped.
  void signal(int sig);
  // SIGTERM, up to `grace` for the child to exit, then SIGKILL; reaps it.
  boost::asio::awaitable<ExitStatus> terminate(std::chrono::milliseconds grace);

 private:
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Reads `pipe` to its end. A read error is returned as a value rather than
// thrown: raced with `&&` beside the child's exit, a throwing reader would
// cancel the others and lose that exit.
boost::asio::awaitable<std::variant<std::string, Error>> read_to_end(
    std::unique_ptr<boost::asio::posix::stream_descriptor> pipe);

}  // namespace drovar
