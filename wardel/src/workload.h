// The workload's process: started with fork and exec so that the child can
// prepare itself before exec, watched through a pidfd, stopped through its
// process group.
//
// Before exec the child resets its signal mask and dispositions, asks for
// SIGKILL when wardel dies (PR_SET_PDEATHSIG, checked against a parent that
// already died), makes itself a process group leader, connects its standard
// streams, marks every other descriptor close-on-exec, applies the resource
// limits and changes directory. Any failure there, or of exec itself, travels
// back as an errno over a close-on-exec pipe, so `start` either returns a
// running workload or throws.
//
// A Workload never outlives its owner: dropped before it was reaped, it kills
// its process group and reaps the leader. When the leader ends, whatever it
// left behind in its group is killed before the leader is reaped.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <memory>

#include "wardel/src/launch_plan.h"
#include "wardel/src/run_outcome.h"

namespace drovar::wardel {

// Longest wait for a process group after SIGKILL. Only a process stuck in the
// kernel takes longer; wardel then reports the Run rather than hang with it.
inline constexpr std::chrono::milliseconds kKillWait{5000};

class Workload {
 public:
  // Starts the process. Throws Error "spawn {program}: {cause}" when it cannot
  // be started (not found, not executable, bad directory, a limit refused).
  static Workload start(const boost::asio::any_io_executor& ex, const LaunchPlan& plan);

  Workload(Workload&&) noexcept;
  Workload& operator=(Workload&&) = delete;
  Workload(const Workload&) = delete;
  Workload& operator=(const Workload&) = delete;
  ~Workload();

  pid_t pid() const { return pid_; }

  // Read ends of the captured streams; null for streams not captured. The
  // caller may move them out.
  std::unique_ptr<boost::asio::posix::stream_descriptor>& stdout_pipe() { return stdout_; }
  std::unique_ptr<boost::asio::posix::stream_descriptor>& stderr_pipe() { return stderr_; }

  // Completes when the process has ended (it is not reaped yet). Supports
  // per-operation cancellation, so it can be raced against a deadline.
  boost::asio::awaitable<void> wait_ended();

  // Kills what is left of the process group and reaps the leader, which must
  // have ended (after wait_ended). Safe to call again.
  ProcessEnd reap();

  // SIGTERM to the process group, up to `grace` for the leader to end, then
  // SIGKILL; reaps it.
  boost::asio::awaitable<ProcessEnd> terminate(std::chrono::milliseconds grace);

  // Sends `sig` to the whole process group; nothing once reaped.
  void signal_group(int sig);

 private:
  Workload(pid_t pid, std::unique_ptr<boost::asio::posix::stream_descriptor> pidfd)
      : pid_(pid), pidfd_(std::move(pidfd)) {}

  // Whether the process ended within `limit`.
  boost::asio::awaitable<bool> ended_within(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  bool reaped_ = false;
  ProcessEnd end_;
  std::unique_ptr<boost::asio::posix::stream_descriptor> pidfd_;
  std::unique_ptr<boost::asio::posix::stream_descriptor> stdout_;
  std::unique_ptr<boost::asio::posix::stream_descriptor> stderr_;
};

}  // namespace drovar::wardel
