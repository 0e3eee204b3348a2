// The two routines every mesh conversation of the program goes through:
// resolving a named actor, and asking one with a time limit (and, for the
// driver, racing the job token).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/cancel_token.h"
#include "base/error.h"
#include "mesh/mesh.h"

namespace drovar {

inline constexpr std::chrono::milliseconds kExecuteAskLimit{120'000};
inline constexpr std::chrono::milliseconds kShutdownAskLimit{120'000};
inline constexpr std::chrono::milliseconds kWatchSlotAskLimit{5'000};
inline constexpr std::chrono::milliseconds kCancelAskLimit{120'000};
// For an ask whose wait is bounded by something else (the slot's liveness).
inline constexpr std::chrono::milliseconds kUnboundedAskLimit{std::chrono::hours(24 * 365)};

// The short human form of a duration: "5s", "120s", "250ms".
std::string short_duration(std::chrono::milliseconds d);

// Looks `name` up in the node's registry; Error "actor {name} is not registered"
// when this node does not know it (yet).
mesh::ActorRef resolve_actor(const mesh::Node& node, const std::string& name);

// Asks `target`; throws Error "mesh ask timed out after {limit}" when the limit
// runs out and "mesh ask: {error}" for any other mesh failure.
boost::asio::awaitable<mesh::Message> ask_with_limit(std::shared_ptr<mesh::Node> node,
                                                     mesh::ActorRef target, mesh::Message request,
                                                     std::chrono::milliseconds limit);

// The same ask raced against `job`, which is checked first: a cancelled job
// ends the wait with `cancelled` set, whatever else happened meanwhile.
struct AskOutcome {
  bool cancelled = false;
  std::optional<mesh::Message> reply;
  std::optional<Error> error;
};
boost::asio::awaitable<AskOutcome> ask_racing_job(std::shared_ptr<mesh::Node> node,
                                                  mesh::ActorRef target, mesh::Message request,
                                                  std::chrono::milliseconds limit, CancelToken job);

}  // namespace drovar
