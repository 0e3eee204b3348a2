// The orchestrator's side of the run-control protocol.
//
// Every request opens its own loopback TCP connection, sends one envelope,
// reads one response line and closes; nothing is pipelined or reused, so any
// number of requests may be in flight from different coroutines. Failures are
// Errors carrying the protocol's messages ("Annalet: <store's message>",
// "Annalet response id mismatch: expected 8, got 7", ...); the client never
// retries: retrying, giving up or fencing is the caller's decision.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "control/control_protocol.h"
#include "control/control_records.h"

namespace drovar {

// The run-control operations, in the order of the protocol's request table.
// Callers (the Run coordinator, the sink writer) hold it shared.
class RunControl {
 public:
  virtual ~RunControl() = default;

  virtual boost::asio::awaitable<LeaseAcquireOutcome> acquire_lease(
      std::string run_id, std::optional<std::string> task_id, std::string owner,
      std::uint64_t ttl_ms) = 0;
  virtual boost::asio::awaitable<LeaseAcquireOutcome> takeover_lease(
      std::string run_id, std::optional<std::string> task_id, std::string owner,
      std::uint64_t ttl_ms) = 0;
  virtual boost::asio::awaitable<bool> bind_attempt(std::string run_id, std::uint64_t epoch,
                                                    std::string attempt_id) = 0;
  virtual boost::asio::awaitable<bool> renew_lease(std::string run_id, std::uint64_t epoch,
                                                   std::string owner, std::uint64_t ttl_ms) = 0;
  virtual boost::asio::awaitable<CommitRunOutcome> commit_run(RunCommit commit) = 0;
  virtual boost::asio::awaitable<std::optional<RunControlRecord>> get_run(std::string run_id) = 0;
  virtual boost::asio::awaitable<std::vector<RunControlRecord>> list_runs() = 0;
  // Up to `limit` Runs whose run id sorts after `after`, in run id order (see
  // ListRunsRequest). The default pages through list_runs(), for stand-ins
  // of the store in tests.
  virtual boost::asio::awaitable<std::vector<RunControlRecord>> list_runs_page(
      std::string after, std::uint64_t limit);
  virtual boost::asio::awaitable<std::optional<AttemptRecord>> get_attempt(std::string run_id) = 0;
  virtual boost::asio::awaitable<bool> publish_attempt_active(std::string run_id,
                                                              std::string attempt_id,
                                                              std::uint64_t lease_epoch,
                                                              std::uint64_t ttl_ms) = 0;
  virtual boost::asio::awaitable<bool> heartbeat_attempt(std::string run_id, std::string attempt_id,
                                                         std::uint64_t lease_epoch,
                                                         std::uint64_t ttl_ms) = 0;
  virtual boost::asio::awaitable<bool> publish_attempt_terminal(std::string run_id,
                                                                std::string attempt_id,
                                                                std::uint64_t lease_epoch,
                                                                OrderedJson result) = 0;
  virtual boost::asio::awaitable<TrajectoryAppendResponse> append_trajectory(
      TrajectoryAppendRequest request) = 0;
};

// What the client asks of the store's process when a connection closes
// without an answer: its exit status, without waiting, or nothing while it
// runs. May throw Error when the status cannot be read.
class ControlProcessStatus {
 public:
  virtual ~ControlProcessStatus() = default;
  virtual std::optional<ExitStatus> exit_status() = 0;
};

// "exit status: 1", "signal: 9", or "none" while the process runs.
std::string describe_exit_status(const std::optional<ExitStatus>& status);

// Whether a request that failed with `error` may be sent again and may then
// succeed: the connection to the store failed on its way (connect, write,
// read, or a close while the store's process still runs), or the store
// answered that its database is unavailable and the request may be sent
// again. A store whose process has exited, a malformed or mismatched answer,
// and every refusal are final. Every operation of the protocol is safe to
// send again: a resent commit whose first copy reached the database comes
// back as already committed, and a resent acquisition finds the lease held
// by its own owner.
bool control_error_is_retryable(const Error& error);

class AnnaletControlClient final : public RunControl {
 public:
  // `process` may be null (a store this process did not start).
  AnnaletControlClient(boost::asio::ip::tcp::endpoint endpoint, std::string auth_token,
                       std::shared_ptr<ControlProcessStatus> process);

  const boost::asio::ip::tcp::endpoint& endpoint() const { return endpoint_; }
  const std::string& auth_token() const { return auth_token_; }

  // The start-up handshake: `ping`, expecting `pong` ("unexpected Annalet
  // handshake response: …" otherwise).
  boost::asio::awaitable<void> handshake();

  boost::asio::awaitable<LeaseAcquireOutcome> acquire_lease(std::string run_id,
                                                            std::optional<std::string> task_id,
                                                            std::string owner,
                                                            std::uint64_t ttl_ms) override;
  boost::asio::awaitable<LeaseAcquireOutcome> takeover_lease(std::string run_id,
                                                             std::optional<std::string> task_id,
                                                             std::string owner,
                                                             std::uint64_t ttl_ms) override;
  boost::asio::awaitable<bool> bind_attempt(std::string run_id, std::uint64_t epoch,
                                            std::string attempt_id) override;
  boost::asio::awaitable<bool> renew_lease(std::string run_id, std::uint64_t epoch,
                                           std::string owner, std::uint64_t ttl_ms) override;
  boost::asio::awaitable<CommitRunOutcome> commit_run(RunCommit commit) override;
  boost::asio::awaitable<std::optional<RunControlRecord>> get_run(std::string run_id) override;
  boost::asio::awaitable<std::vector<RunControlRecord>> list_runs() override;
  boost::asio::awaitable<std::vector<RunControlRecord>> list_runs_page(
      std::string after, std::uint64_t limit) override;
  boost::asio::awaitable<std::optional<AttemptRecord>> get_attempt(std::string run_id) override;
  boost::asio::awaitable<bool> publish_attempt_active(std::string run_id, std::string attempt_id,
                                                      std::uint64_t lease_epoch,
                                                      std::uint64_t ttl_ms) override;
  boost::asio::awaitable<bool> heartbeat_attempt(std::string run_id, std::string attempt_id,
                                                 std::uint64_t lease_epoch,
                                                 std::uint64_t ttl_ms) override;
  boost::asio::awaitable<bool> publish_attempt_terminal(std::string run_id, std::string attempt_id,
                                                        std::uint64_t lease_epoch,
                                                        OrderedJson result) override;
  boost::asio::awaitable<TrajectoryAppendResponse> append_trajectory(
      TrajectoryAppendRequest request) override;

  // One exchange, as every operation performs it: the response of the type
  // the request expects, or an Error. Public for the protocol's tests.
  boost::asio::awaitable<ControlResponse> exchange(ControlRequest request);

 private:
  boost::asio::awaitable<ControlResponse> exchange_any(ControlRequest request);
  // Opens `socket` to the store and writes `frame` on it. Returns the
  // connection's failure (refused, unreachable); throws Error for a failure
  // once connected ("configure Annalet control socket", "write Annalet
  // request").
  boost::asio::awaitable<boost::system::error_code> connect_and_write(
      boost::asio::ip::tcp::socket& socket, std::string_view frame);
  Error closed_error();

  boost::asio::ip::tcp::endpoint endpoint_;
  std::string auth_token_;
  std::shared_ptr<ControlProcessStatus> process_;
  std::atomic<std::uint64_t> next_request_id_{1};
};

}  // namespace drovar
