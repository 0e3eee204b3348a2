// The embedded Drovar Supervisor: a small TCP service on 127.0.0.1 that every
// Run's Wardel connects to once, registers with, and receives directives from
// (network-quota grants at registration; directives queued later, such as a
// cancellation, as `directive` messages).
//
//   auto supervisor = SupervisorHandle::start(executor, {.network_limit_bytes_per_second = 100,
//                                                        .quota_slots = 3});
//   spec.supervisor = supervisor.bootstrap();
//   ...
//   supervisor.send_cancel(run_id);   // ask a registered Run to cancel itself
//   co_await supervisor.stop();
//
// The listener is on loopback, open to every local user: at most 256
// connections may be waiting to register (the oldest gives way to a new
// one), and a Run's own token (bootstrap_for_run) dies with the Run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "run/run_spec.h"
#include "supervisor/supervisor_logic.h"

namespace drovar {

class SupervisorHandle {
 public:
  // Validates `config` (Error with the configuration's fault), binds a listener
  // on 127.0.0.1:0 ("bind embedded Drovar Supervisor: ..." on failure) and
  // spawns the accept loop on `executor`; connections run on strands of it.
  static SupervisorHandle start(const boost::asio::any_io_executor& executor,
                                SupervisorConfig config);

  SupervisorHandle(SupervisorHandle&&) noexcept;
  SupervisorHandle& operator=(SupervisorHandle&&) noexcept;
  SupervisorHandle(const SupervisorHandle&) = delete;
  SupervisorHandle& operator=(const SupervisorHandle&) = delete;
  // Requests the stop without waiting for it.
  ~SupervisorHandle();

  // What goes into each RunSpec's `supervisor` field: the Supervisor's
  // token, accepted for any Run for as long as the Supervisor runs.
  const SupervisorBootstrap& bootstrap() const;

  // A bootstrap whose token is the Run's own: accepted only for registering
  // `run_id`, and only until retire_run(run_id). For RunSpecs written where
  // they outlive the Run (a workspace), so that a token found there later
  // registers nothing. Any thread.
  SupervisorBootstrap bootstrap_for_run(const std::string& run_id);
  // Forgets the Run's own token; its registration is refused from now on.
  void retire_run(std::string_view run_id);

  // Queues a `cancel` directive for the Run's live connection and returns its
  // directive_seq. Throws Error when the Run has no active connection ("no
  // Supervisor connection for Run {}", "Supervisor connection of Run {} is not
  // active") or its queue of 32 is full. Callable from any thread.
  std::uint64_t send_cancel(std::string_view run_id);

  // The connection record of a Run while its session is live, or for a while
  // after it ended (the last 256 ended sessions are kept). Any thread.
  std::optional<SupervisorConnectionRecord> connection(std::string_view run_id) const;

  // Connections whose task still runs, and whether the accept loop still
  // runs: what a test waits on instead of guessing how long teardown takes.
  std::size_t live_connections() const;
  bool accepting() const;

  // Cancels the Supervisor and waits for the accept loop and every connection
  // task to end; connections still open are closed. An accept-loop failure
  // ("accept Wardel Supervisor connection: ...") is thrown here; a failure of
  // the loop itself reads "join embedded Drovar Supervisor: ...". Idempotent.
  boost::asio::awaitable<void> stop();

  struct Shared;

 private:
  explicit SupervisorHandle(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;  // null only in a moved-from handle
};

}  // namespace drovar
