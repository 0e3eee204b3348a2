#include "messaging/ask.h"

#include "base/deadline_race.h"

namespace drovar {
namespace asio = boost::asio;

namespace {

Error timed_out(std::chrono::milliseconds limit) {
  return Error("mesh ask timed out after " + short_duration(limit));
}

}  // namespace

std::string short_duration(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

mesh::ActorRef resolve_actor(const mesh::Node& node, const std::string& name) {
  auto ref = node.resolve(name);
  if (!ref) throw Error("actor " + name + " is not registered");
  return *ref;
}

asio::awaitable<mesh::Message> ask_with_limit(std::shared_ptr<mesh::Node> node,
                                              mesh::ActorRef target, mesh::Message request,
                                              std::chrono::milliseconds limit) {
  auto raced = co_await race_deadline(node->ask(std::move(target), std::move(request)), limit);
  if (raced.end == RaceEnd::kTimedOut) throw timed_out(limit);
  if (raced.settled.error) throw raced.settled.error->with_context("mesh ask");
  co_return std::move(*raced.settled.value);
}

asio::awaitable<AskOutcome> ask_racing_job(std::shared_ptr<mesh::Node> node, mesh::ActorRef target,
                                           mesh::Message request, std::chrono::milliseconds limit,
                                           CancelToken job) {
  if (job.is_cancelled()) co_return AskOutcome{true, std::nullopt, std::nullopt};
  auto raced =
      co_await race_deadline(node->ask(std::move(target), std::move(request)), limit, job);
  // The token is checked first: a cancellation landing with a reply still wins.
  if (raced.end == RaceEnd::kCancelled || job.is_cancelled()) {
    co_return AskOutcome{true, std::nullopt, std::nullopt};
  }
  if (raced.end == RaceEnd::kTimedOut) co_return AskOutcome{false, std::nullopt, timed_out(limit)};
  if (raced.settled.error) {
    co_return AskOutcome{false, std::nullopt, raced.settled.error->with_context("mesh ask")};
  }
  co_return AskOutcome{false, std::move(raced.settled.value), std::nullopt};
}

}  // namespace drovar
