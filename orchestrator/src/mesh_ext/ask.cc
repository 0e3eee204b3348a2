#include "mesh_ext/ask.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_error.h"

namespace drovar {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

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
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto raced = co_await (settle(node->ask(std::move(target), std::move(request))) ||
                         timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1) throw timed_out(limit);
  auto& settled = std::get<0>(raced);
  if (settled.error) throw settled.error->with_context("mesh ask");
  co_return std::move(*settled.value);
}

asio::awaitable<AskOutcome> ask_racing_job(std::shared_ptr<mesh::Node> node, mesh::ActorRef target,
                                           mesh::Message request, std::chrono::milliseconds limit,
                                           CancelToken job) {
  if (job.is_cancelled()) co_return AskOutcome{true, std::nullopt, std::nullopt};
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto raced = co_await (job.wait() || settle(node->ask(std::move(target), std::move(request))) ||
                         timer.async_wait(asio::use_awaitable));
  // The token is checked first: a cancellation landing with a reply still wins.
  if (raced.index() == 0 || job.is_cancelled()) {
    co_return AskOutcome{true, std::nullopt, std::nullopt};
  }
  if (raced.index() == 2) co_return AskOutcome{false, std::nullopt, timed_out(limit)};
  auto& settled = std::get<1>(raced);
  if (settled.error) co_return AskOutcome{false, std::nullopt, settled.error->with_context("mesh ask")};
  co_return AskOutcome{false, std::move(settled.value), std::nullopt};
}

}  // namespace drovar
