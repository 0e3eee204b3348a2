#include "executor/plan_host_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/error.h"
#include "base/ids.h"
#include "base/log.h"

namespace drovar {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr log::Target kLog("tressel_drovar::executor");

// A request is one task; anything larger than this is not one of ours.
constexpr std::size_t kMaxRequestBytes = 64 << 20;

}  // namespace

std::shared_ptr<PlanHostClient> PlanHostClient::start(const asio::any_io_executor& ex,
                                                      PlanHostSettings settings,
                                                      OrderedJson context, std::string worker_id) {
  auto scratch = TempDir::create("tressel-drovar-worker-");
  std::shared_ptr<PlanHostClient> client(new PlanHostClient(
      ex, std::move(scratch), std::move(settings), std::move(context), std::move(worker_id)));
  asio::co_spawn(asio::make_strand(ex), client->accept_loop(),
                 log::log_escaped(kLog, "Drovar plan-host relay task failed"));
  return client;
}

PlanHostClient::PlanHostClient(const asio::any_io_executor& ex, TempDir scratch,
                               PlanHostSettings settings, OrderedJson context,
                               std::string worker_id)
    : ex_(ex),
      scratch_(std::move(scratch)),
      worker_id_(worker_id),
      token_(uuid_v4_simple()),
      acceptor_(ex),
      host_(ex, std::move(settings), std::move(context), std::move(worker_id), cancel_) {
  with_context("bind Drovar plan-host relay", [&] {
    tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(loopback.protocol());
    acceptor_.bind(loopback);
    acceptor_.listen();
  });
  auto bound = acceptor_.local_endpoint();
  endpoint_ = bound.address().to_string() + ":" + std::to_string(bound.port());
}

PlanHostClient::~PlanHostClient() { cancel_.cancel(); }

asio::awaitable<void> PlanHostClient::accept_loop() {
  // Holding a reference keeps the listener alive while the loop runs; the
  // loop ends with the slot's token.
  auto self = shared_from_this();
  // The accept reports its failure as a value: a raced operation that throws
  // never wins the race, which would leave the loop stuck until cancellation.
  auto accept = [this]() -> asio::awaitable<std::pair<boost::system::error_code, tcp::socket>> {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    co_return std::make_pair(ec, std::move(socket));
  };
  while (!cancel_.is_cancelled()) {
    auto next = co_await (accept() || cancel_.wait());
    if (next.index() == 1) break;
    auto [ec, socket] = std::move(std::get<0>(next));
    if (ec) {
      // A failed accept (descriptor exhaustion, an aborted handshake) costs one
      // connection, never the relay.
      kLog.debug("accept Drovar plan-host relay connection", {{"error", ec.message()}});
      continue;
    }
    asio::co_spawn(asio::make_strand(ex_), handle_connection(std::move(socket)),
                   log::log_escaped(kLog, "Drovar plan-host relay task failed"));
  }
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

asio::awaitable<void> PlanHostClient::handle_connection(tcp::socket socket) {
  auto self = shared_from_this();
  std::optional<Error> failure;
  try {
    asio::streambuf buffer(kMaxRequestBytes);
    boost::system::error_code ec;
    std::size_t n = co_await asio::async_read_until(socket, buffer, '\n',
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec && n == 0) throw Error("plan-host client closed before request");
    std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
    OrderedJson request =
        with_context("decode plan-host request", [&] { return parse_ordered_json(line); });
    auto token = request.find("token");
    if (token == request.end() || !token->is_string() || token->get<std::string>() != token_) {
      throw Error("plan-host authentication failed");
    }
    auto task_json = request.find("task");
    if (task_json == request.end()) throw Error("decode plan-host request: missing field `task`");
    TaskExpr task =
        with_context("decode plan-host request", [&] { return task_from_plan_item(*task_json); });
    TaskResult result = co_await host_.execute(task);
    std::string reply = to_compact(OrderedJson{{"result", result.to_json()}}) + "\n";
    co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
    socket.shutdown(tcp::socket::shutdown_send, ec);
  } catch (...) {
    failure = current_error();
  }
  if (failure) kLog.debug("Drovar plan-host relay ended", {{"error", failure->render()}});
}

asio::awaitable<void> PlanHostClient::shutdown() {
  cancel_.cancel();
  co_await host_.shutdown();
}

}  // namespace drovar
