// The TCP session between a Run and its Supervisor: one JSON document per
// line each way, at most kSupervisorMaxLineBytes. The session decides
// (supervisor_session.h); this carries the lines.
//
// The Run never depends on its Supervisor: an endpoint that cannot be
// reached, a refusal, a broken line or a dropped session becomes a warning,
// and the Run goes on without it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <string>

#include "base/cancel_token.h"
#include "wardel/src/supervisor_session.h"
#include "wardel/src/warnings.h"

namespace drovar::wardel {

class SupervisorLink {
 public:
  struct Hooks {
    // A `cancel` directive arrived: stop the Run.
    std::function<void()> cancel_run;
    // The session's record changed (registration, grant, cancel); called
    // before the directives that changed it are acknowledged.
    std::function<void(const SupervisorSession&)> record;
  };

  SupervisorLink(const boost::asio::any_io_executor& ex, SupervisorSession& session,
                 Warnings& warnings, Hooks hooks);

  // Connects within the bootstrap's `connect_timeout_ms` (kDefaultConnectTimeout
  // when 0), sends `register`, waits up to kRegistrationReplyTimeout for
  // `registered`, applies its directives and acknowledges them. Gives up,
  // without a warning, when `cancel` fires. Returns whether the session is open.
  boost::asio::awaitable<bool> open(const CancelToken& cancel);

  // Keeps an open session until `stop` fires or the Supervisor goes away:
  // sends heartbeats, applies directives and acknowledges them. Closes the
  // connection when it returns.
  boost::asio::awaitable<void> keep(const CancelToken& stop);

 private:
  using Outbox = boost::asio::experimental::channel<void(boost::system::error_code, std::string)>;

  boost::asio::awaitable<boost::system::error_code> connect(const TcpEndpoint& target);
  boost::asio::awaitable<boost::system::error_code> write_line(std::string line);
  boost::asio::awaitable<boost::system::error_code> read_line(std::string& line);
  // Decodes a line and lets the session react; false (after a warning) when
  // the session cannot go on.
  bool react(const std::string& line, SupervisorSession::Reaction& reaction);

  boost::asio::awaitable<void> read_directives();
  boost::asio::awaitable<void> send_heartbeats();
  boost::asio::awaitable<void> write_outbox();

  void warn(const std::string& what);
  void close();

  SupervisorSession& session_;
  Warnings& warnings_;
  Hooks hooks_;
  boost::asio::ip::tcp::socket socket_;
  std::string read_buffer_;
  // Lines waiting to be written: acks and heartbeats come from two loops,
  // and a single writer keeps their bytes from interleaving.
  Outbox outbox_;
};

}  // namespace drovar::wardel
