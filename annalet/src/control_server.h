// The store's control endpoint: accepts loopback TCP connections, reads one
// request frame from each, answers it from the ControlStore and closes.
//
// Requests are answered one at a time on the server's thread, in the order
// their frames complete: the store is one SQLite connection and each answer
// waits for its own durable commit, so nothing is gained by overlapping them.
// Reading and writing frames is asynchronous, so a slow or silent client
// never holds up the others; a client that sends nothing within the read
// window is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "annalet/src/control_store.h"
#include "control/control_protocol.h"

namespace drovar::annalet {

struct ServerLimits {
  // Connections open at once. Past it, the one that has waited longest for
  // its frame is dropped to make room; each holds at most one frame's bytes.
  std::size_t max_connections = 256;
  // How long a connection may take to deliver its request frame.
  std::chrono::milliseconds read_window = std::chrono::seconds(30);
};

// Answers one decoded request frame: authentication, version, decoding and
// the store's answer, as the frame text of the response envelope. Never
// throws for a bad frame: every refusal is an `error` response.
std::string answer_frame(std::string_view frame, std::string_view auth_token, ControlStore& store,
                         const std::function<std::uint64_t()>& clock);

class ControlServer {
 public:
  // Binds `listen` (which must be a loopback address). Throws Error ("bind
  // control endpoint …: …").
  ControlServer(boost::asio::io_context& io, ControlStore& store, std::string auth_token,
                const boost::asio::ip::tcp::endpoint& listen, ServerLimits limits = {});
  ~ControlServer();

  boost::asio::ip::tcp::endpoint local_endpoint() const;
  // The token every request must carry.
  const std::string& token() const;

  // Starts accepting.
  void start();
  // Stops accepting and drops connections still waiting for their frame; a
  // request being answered finishes and gets its answer. The io_context runs
  // out of work once the last connection is done.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A fresh random token of 64 hexadecimal digits from the kernel's generator.
std::string fresh_auth_token();

}  // namespace drovar::annalet
