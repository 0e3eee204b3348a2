// The store's control endpoint: accepts loopback TCP connections, reads one
// request frame from each, answers it from the ControlStore and closes.
//
// Requests are answered one at a time on the server's thread, in the order
// their frames complete: the store is one database connection and each answer
// waits for its own durable commit, so nothing is gained by overlapping them.
// Reading and writing frames is asynchronous, so a slow or silent client
// never holds up the others; a client that sends nothing within the read
// window is dropped. (The kernel hands a connection over only once its first
// bytes are in, or a few seconds after the handshake, so one that sends
// nothing waits there before its windows start.)
//
// The endpoint is on loopback, where every local user can connect, and a
// frame may be 8 MiB long. So nothing large is read from a connection before
// it has shown the token: the token must come within the first
// kAuthPrefixBytes of the frame, and within auth_window of connecting. Our
// client writes the envelope's keys in the protocol's order, version,
// request_id, auth_token, so its token always ends in the first 150 bytes and
// every request stays as it was on the wire; a client that puts the token at
// the end of a large frame is refused. Only a bounded number of connections
// may wait to show it (the one that has waited longest gives way to a new
// one), and only a few authenticated frames may grow past a small size at
// once, so all connections together hold a bounded amount of memory:
// max_unauthenticated * kAuthPrefixBytes + max_connections *
// kSmallFrameBytes + large_frames * 8 MiB, some 52 MiB with the defaults,
// whatever other users send.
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

// How much of a frame is read before its token must have shown up.
inline constexpr std::size_t kAuthPrefixBytes = 4096;
// How much of an authenticated frame is read without a large-frame slot.
inline constexpr std::size_t kSmallFrameBytes = 64 * 1024;

struct ServerLimits {
  // Connections open at once; at the cap new ones wait in the kernel's
  // backlog until one ends.
  std::size_t max_connections = 256;
  // Connections that have not shown the token yet, fewer than
  // max_connections so that a flood of them cannot hold every place. Past it,
  // the one that has waited longest gives way once it has waited past
  // `eviction_grace`: long enough for a busy client to write what it
  // connected for.
  std::size_t max_unauthenticated = 192;
  std::chrono::milliseconds eviction_grace = std::chrono::seconds(1);
  // How long a connection may take to show the token.
  std::chrono::milliseconds auth_window = std::chrono::seconds(5);
  // How long a connection may take to deliver its whole request frame.
  std::chrono::milliseconds read_window = std::chrono::seconds(30);
  // Authenticated frames read past kSmallFrameBytes at once; others wait.
  std::size_t large_frames = 4;
};

// Where a connection stands after `received`, the first bytes of its frame.
enum class FramePrefix {
  kNeedMore,       // read on, up to kAuthPrefixBytes in all
  kEnded,          // the frame ended (line feed) within the prefix: judge it whole
  kAuthenticated,  // the token came within the prefix: the rest may be read
  kRefused,        // the prefix is full and holds no token
};
FramePrefix judge_frame_prefix(std::string_view received, std::string_view auth_token,
                               std::size_t prefix_bytes = kAuthPrefixBytes);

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
