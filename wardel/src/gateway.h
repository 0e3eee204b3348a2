// The capture gateway: an HTTP forward proxy that a Run's program is pointed
// at (HTTP_PROXY and friends), which passes plain requests and CONNECT
// tunnels on, holds the Run's traffic to its granted bytes per second in each
// direction, and records every exchange as one NDJSON line.
//
//   auto gateway = Gateway::start(ex, config, warnings);   // listening now
//   env["HTTP_PROXY"] = gateway->proxy_url();
//   gateway->set_rate(grant.bytes_per_second);             // any time
//   ...
//   gateway->stop();   // closes every connection; their records are written
//
// Each client connection carries one exchange. Bad input (a garbage request
// line, a head past kMaxHeadBytes, a target that cannot be reached) gets an
// HTTP error and a closed connection; a client that stalls is dropped after
// a time limit. None of it touches the other connections or the Run.
//
// The listener is on loopback, where every local user can connect. So every
// request must carry the gateway's own credential, a fresh random one per
// gateway that the Run's program gets inside its proxy URL
// (http://run:SECRET@127.0.0.1:PORT, which standard clients send as
// `Proxy-Authorization: Basic …` on plain requests and on CONNECT); others
// get 407 and are neither proxied nor recorded, only counted. Connections
// still sending their head are capped (kGatewayMaxPending): past the cap the
// one that has waited longest gives way to a new one once it has waited
// kGatewayEvictionGrace, so slow or silent clients cannot crowd out the
// Run's own requests, which send their head at once.
//
// Single-threaded: everything runs on the executor given at start, which
// must not be run by more than one thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "wardel/src/warnings.h"

namespace drovar::wardel {

// Time a client has to send its whole request head.
inline constexpr std::chrono::seconds kGatewayHeadTimeout{10};
// Time to resolve and connect to the target.
inline constexpr std::chrono::seconds kGatewayConnectTimeout{10};
// Time a connection may pass no byte in either direction once it is relaying
// (a throttled connection counts as moving).
inline constexpr std::chrono::seconds kGatewayIdleTimeout{120};
// Authenticated connections served at once; more are closed at once.
inline constexpr std::size_t kGatewayMaxConnections = 512;
// Connections still sending their head, and how long the oldest of them
// keeps its place once the cap is reached.
inline constexpr std::size_t kGatewayMaxPending = 64;
inline constexpr std::chrono::milliseconds kGatewayEvictionGrace{250};
// Status requests served at once; more are closed at once.
inline constexpr std::size_t kGatewayMaxAdminConnections = 16;

// "dialogue": each record carries the request and response heads of plain
// HTTP exchanges. "exchange": the record without heads.
inline constexpr std::string_view kLevelDialogue = "dialogue";
inline constexpr std::string_view kLevelExchange = "exchange";

// The time limits of each connection; the defaults are the constants above.
struct GatewayLimits {
  std::chrono::milliseconds head{kGatewayHeadTimeout};
  std::chrono::milliseconds connect{kGatewayConnectTimeout};
  std::chrono::milliseconds idle{kGatewayIdleTimeout};
};

struct GatewayConfig {
  std::string listen;                       // "HOST:PORT"; port 0 picks one
  std::optional<std::string> admin_listen;  // "HOST:PORT" of the status endpoint
  std::string level = std::string(kLevelDialogue);
  std::optional<std::filesystem::path> exchanges_file;  // NDJSON, appended to
  GatewayLimits limits;
};

// "HOST:PORT" with a numeric IPv4 or bracketed IPv6 host. Throws Error.
struct ListenAddress {
  std::string host;
  std::uint16_t port = 0;
};
ListenAddress parse_listen_address(std::string_view text);

class Gateway {
 public:
  // Binds the listeners and starts accepting. Throws Error ("gateway listen
  // {addr}: ...", "gateway admin listen {addr}: ...") when it cannot bind.
  static std::shared_ptr<Gateway> start(const boost::asio::any_io_executor& ex,
                                        GatewayConfig config, Warnings& warnings);

  virtual ~Gateway() = default;

  // "http://HOST:PORT" of the proxy listener as bound, without the
  // credential: what may be shown.
  virtual std::string proxy_url() const = 0;
  // "http://run:SECRET@HOST:PORT": what the Run's program is given.
  virtual std::string client_proxy_url() const = 0;
  // The Proxy-Authorization value every request must carry.
  virtual std::string proxy_authorization() const = 0;
  // Bytes per second in each direction, shared by all connections; 0: unlimited.
  virtual void set_rate(std::uint64_t bytes_per_second) = 0;
  // Stops accepting and closes every connection. Idempotent.
  virtual void stop() = 0;
  // Counters for the status endpoint and the stage.
  virtual OrderedJson status() const = 0;
};

}  // namespace drovar::wardel
