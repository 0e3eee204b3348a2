#include "wardel/src/attempt_publisher.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <variant>

#include "base/async_error.h"
#include "base/deadline_race.h"
#include "control/control_protocol.h"
#include "wardel/src/supervisor_session.h"

namespace drovar::wardel {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The store's address as a socket endpoint, or the reason it cannot be used.
// Only a literal loopback address is taken: the token travels in clear, and a
// name would have to be resolved before every request.
std::variant<asio::ip::tcp::endpoint, std::string> store_endpoint(const std::string& uri) {
  auto parsed = parse_tcp_endpoint(uri);
  if (!parsed) return "is not tcp://HOST:PORT";
  boost::system::error_code ec;
  auto address = asio::ip::make_address(parsed->host, ec);
  if (ec) return "does not name an IP address";
  if (!is_loopback_address(address)) return "is not a loopback address";
  return asio::ip::tcp::endpoint(address, parsed->port);
}

}  // namespace

std::unique_ptr<AttemptPublisher> AttemptPublisher::from_spec(const RunSpec& spec,
                                                              std::string attempt_id,
                                                              Warnings& warnings) {
  if (!spec.supervisor || !spec.supervisor->attempt_registry_uri ||
      !spec.supervisor->attempt_registry_token) {
    return nullptr;
  }
  const SupervisorBootstrap& b = *spec.supervisor;
  auto endpoint = store_endpoint(*b.attempt_registry_uri);
  if (auto* reason = std::get_if<std::string>(&endpoint)) {
    warnings.add("attempt registry `" + *b.attempt_registry_uri + "` " + *reason +
                 "; the Attempt is not published");
    return nullptr;
  }
  auto store = std::make_shared<AnnaletControlClient>(std::get<asio::ip::tcp::endpoint>(endpoint),
                                                      *b.attempt_registry_token, nullptr);
  return std::make_unique<AttemptPublisher>(std::move(store), spec.run_id, std::move(attempt_id),
                                            spec.lease_epoch, b.attempt_ttl_ms, warnings);
}

AttemptPublisher::AttemptPublisher(std::shared_ptr<RunControl> store, std::string run_id,
                                   std::string attempt_id, std::uint64_t lease_epoch,
                                   std::uint64_t ttl_ms, Warnings& warnings,
                                   std::chrono::milliseconds answer_limit)
    : store_(std::move(store)),
      run_id_(std::move(run_id)),
      attempt_id_(std::move(attempt_id)),
      lease_epoch_(lease_epoch),
      ttl_ms_(ttl_ms),
      warnings_(&warnings),
      answer_limit_(answer_limit) {}

asio::awaitable<bool> AttemptPublisher::ask(asio::awaitable<bool> request, const char* what) {
  auto outcome = co_await race_deadline(std::move(request), answer_limit_);
  std::string problem;
  if (outcome.end == RaceEnd::kTimedOut) {
    problem = "no answer within " + std::to_string(answer_limit_.count()) + " ms";
  } else if (outcome.settled.error) {
    problem = outcome.settled.error->render();
  } else if (!*outcome.settled.value) {
    // The store took a newer lease or another Attempt for this Run: nothing
    // this Attempt publishes counts any more.
    warnings_->add(std::string("attempt registry refused ") + what +
                   ": the Attempt no longer holds its Run's lease");
    co_return false;
  } else {
    co_return true;
  }
  // A store that is gone fails every request the same way; once is enough.
  if (!store_lost_) {
    warnings_->add(std::string("attempt registry: ") + what + ": " + problem);
    store_lost_ = true;
  }
  co_return false;
}

asio::awaitable<void> AttemptPublisher::keep(const CancelToken& end) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  const auto interval = heartbeat_interval(ttl_ms_);
  while (true) {
    tick.expires_after(interval);
    auto woken = co_await (tick.async_wait(asio::as_tuple(asio::use_awaitable)) || end.wait());
    if (woken.index() == 1 || end.is_cancelled()) co_return;
    asio::awaitable<bool> request =
        active_ ? ask(store_->heartbeat_attempt(run_id_, attempt_id_, lease_epoch_, ttl_ms_),
                      "heartbeat_attempt")
                : ask(store_->publish_attempt_active(run_id_, attempt_id_, lease_epoch_, ttl_ms_),
                      "publish_attempt_active");
    // The Run's end does not wait for an answer about the time before it.
    auto asked = co_await (std::move(request) || end.wait());
    if (asked.index() == 1) co_return;
    bool taken = std::get<0>(asked);
    active_ = active_ || taken;
    // A refusal stands; a store that did not answer may answer next time.
    if (!taken && !store_lost_) co_return;
  }
}

asio::awaitable<void> AttemptPublisher::publish_terminal(const RunResult& result) {
  co_await ask(
      store_->publish_attempt_terminal(run_id_, attempt_id_, lease_epoch_, result.to_json()),
      "publish_attempt_terminal");
}

}  // namespace drovar::wardel
