// The Run's Attempt, published to the run-control store its RunSpec names.
//
// The orchestrator commits a Run's result only after the Run has ended and its
// result file has been read. A Run that ends while the orchestrator is dying
// would be lost with it, and its task run again at the next start; with the
// Attempt's result in the store, that start commits the result instead.
//
//   auto publisher = AttemptPublisher::from_spec(spec, attempt_id, warnings);
//   co_await ((run the process, then end.cancel()) && publisher->keep(end));
//   if (the Run ended on its own) co_await publisher->publish_terminal(result);
//
// Like the Supervisor, the store is never something the Run depends on: an
// address that cannot be used, a store that is gone or slow, a refusal — each
// is a warning, and the Run goes on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/cancel_token.h"
#include "control/control_client.h"
#include "run/run_result.h"
#include "run/run_spec.h"
#include "wardel/src/warnings.h"

namespace drovar::wardel {

// Longest wait for the store's answer to any one request. The terminal
// record is the last thing a Run does before its result file: a store that
// hangs must not hold the Run.
inline constexpr std::chrono::seconds kStoreAnswerLimit{5};

class AttemptPublisher {
 public:
  // The publisher for the store the RunSpec's Supervisor bootstrap names, or
  // null when it names none (no address or no token). An address that is not
  // "tcp://IP:PORT" on a loopback IP is a warning, and null.
  static std::unique_ptr<AttemptPublisher> from_spec(const RunSpec& spec, std::string attempt_id,
                                                     Warnings& warnings);

  // For tests: publishes through `store`.
  AttemptPublisher(std::shared_ptr<RunControl> store, std::string run_id, std::string attempt_id,
                   std::uint64_t lease_epoch, std::uint64_t ttl_ms, Warnings& warnings,
                   std::chrono::milliseconds answer_limit = kStoreAnswerLimit);

  // Until `end` fires: the Attempt is published as active at the first
  // heartbeat and renewed at each one after, three per TTL. A Run shorter
  // than one heartbeat costs the store a single write, the terminal one.
  boost::asio::awaitable<void> keep(const CancelToken& end);

  // The Run's result as the Attempt's terminal record.
  boost::asio::awaitable<void> publish_terminal(const RunResult& result);

 private:
  // Awaits one request within kStoreAnswerLimit; a failure, a refusal or the
  // limit passing is a warning (said once for a store that is gone).
  boost::asio::awaitable<bool> ask(boost::asio::awaitable<bool> request, const char* what);

  std::shared_ptr<RunControl> store_;
  std::string run_id_;
  std::string attempt_id_;
  std::uint64_t lease_epoch_;
  std::uint64_t ttl_ms_;
  Warnings* warnings_;
  std::chrono::milliseconds answer_limit_;
  bool active_ = false;  // published as active, so later ticks are heartbeats
  bool store_lost_ = false;
};

}  // namespace drovar::wardel
