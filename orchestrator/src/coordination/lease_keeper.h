// The lease keeper: one background task per Run while its lease is held,
// renewing the lease in the run-control store and cancelling the Run when the
// lease is lost.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "base/cancel_token.h"
#include "control/control_client.h"

namespace drovar {

struct KeptLease {
  std::string run_id;
  std::uint64_t epoch = 0;
  std::string owner;
  std::uint64_t ttl_ms = 30000;
};

// Renews every lease_renewal_interval(ttl): the first tick one interval after
// the start, missed ticks skipped rather than bunched, each request bounded by
// the last successful renewal + TTL. Returns, without a message, once `handle`
// is cancelled (the Run's result was handled, or the job was cancelled).
// When the lease is lost (refused, expired, or failing for a whole TTL) it
// warns, cancels `handle` and returns. Run it on a strand: it races awaitables.
boost::asio::awaitable<void> keep_lease(std::shared_ptr<RunControl> control, KeptLease lease,
                                        CancelToken handle);

}  // namespace drovar
