// Turns the first Ctrl-C into a job cancellation.
//
// The run command starts one watcher before any process or actor exists. On
// the first SIGINT (or SIGTERM, which launchers and batch schedulers send for
// the same purpose) it logs "Ctrl-C: cancelling job (running tasks end as
// cancelled, no new task starts)" ("SIGTERM: ..." for SIGTERM) and cancels the
// shared job token; whoever holds the token winds the job down from there.
// The watcher then ends and releases the signals, so a second Ctrl-C gets the
// default behaviour and kills a run that does not wind down.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "job_control/job_token.h"

namespace drovar {

class InterruptWatcher {
 public:
  // Installs the signal handlers before returning, so a signal that arrives
  // right after this call is caught, and waits on `executor` in a detached
  // task. The wait also ends, without touching the token, when `job_token` is
  // cancelled by someone else or when the watcher is stopped. When the handlers
  // cannot be installed at all, a warning is logged and the run goes on without
  // graceful interruption rather than being cancelled at once.
  static InterruptWatcher start(const boost::asio::any_io_executor& executor, JobToken job_token);

  InterruptWatcher(InterruptWatcher&&) noexcept = default;
  InterruptWatcher& operator=(InterruptWatcher&&) noexcept = default;
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;
  // Requests the stop without waiting for it.
  ~InterruptWatcher();

  // Ends the watch without cancelling the job token and completes once the
  // signal handlers are released. Idempotent.
  boost::asio::awaitable<void> stop();

  // The signal that cancelled the job ("SIGINT", "SIGTERM"), once one has.
  std::optional<std::string> received_signal() const;

 private:
  struct Tokens {
    // A child of the job token: cancelled by stop() or with the job token.
    CancelToken stop;
    // Cancelled by the watcher task once it has released the signals.
    CancelToken finished;
    // The number of the signal that cancelled the job; 0 until one did.
    std::shared_ptr<std::atomic<int>> received = std::make_shared<std::atomic<int>>(0);
  };
  explicit InterruptWatcher(std::unique_ptr<Tokens> tokens) : tokens_(std::move(tokens)) {}

  // Null only in a moved-from watcher.
  std::unique_ptr<Tokens> tokens_;
};

}  // namespace drovar
