// Everything a worker slot needs to run tasks through its plan host: the
// slot's scratch directory, the loopback relay that Runs connect back to, the
// relay token that authenticates them, and the plan host itself.
//
// The relay protocol: a Run's relay client sends one JSON line
// {"token", "task", "worker_id"}; the relay answers one line {"result": TaskResult}
// and closes. A request with a wrong token is closed without a reply.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "base/cancel_token.h"
#include "base/fs.h"
#include "base/json.h"
#include "executor/plan_host.h"

namespace drovar {

class PlanHostClient : public std::enable_shared_from_this<PlanHostClient> {
 public:
  // Creates the scratch directory ("tressel-drovar-worker-XXXXXX"), binds the
  // relay on 127.0.0.1:0 ("bind Drovar plan-host relay") and starts accepting.
  // The plan host process itself starts with the first task.
  static std::shared_ptr<PlanHostClient> start(const boost::asio::any_io_executor& ex,
                                               PlanHostSettings settings, OrderedJson context,
                                               std::string worker_id);
  ~PlanHostClient();

  const std::string& relay_endpoint() const { return endpoint_; }  // "127.0.0.1:PORT"
  const std::string& relay_token() const { return token_; }
  const std::filesystem::path& scratch_dir() const { return scratch_.path(); }
  const std::string& worker_id() const { return worker_id_; }

  // Runs one task in the plan host directly (the relay handler's work).
  boost::asio::awaitable<TaskResult> execute(const TaskExpr& task) { return host_.execute(task); }

  // Stops the relay (a request in flight kills the host), then shuts the plan
  // host down so teardown_worker runs. Errors are logged, never raised.
  boost::asio::awaitable<void> shutdown();

 private:
  PlanHostClient(const boost::asio::any_io_executor& ex, TempDir scratch, PlanHostSettings settings,
                 OrderedJson context, std::string worker_id);

  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> handle_connection(boost::asio::ip::tcp::socket socket);

  boost::asio::any_io_executor ex_;
  TempDir scratch_;
  std::string worker_id_;
  std::string token_;
  CancelToken cancel_;  // the slot's own: not derived from the job token
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string endpoint_;
  PlanHost host_;
};

}  // namespace drovar
