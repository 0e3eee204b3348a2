// The parts of HTTP/1.x the capture gateway reads: a request head as a
// forward proxy receives it, the target it names, the head it sends on, and
// the status line of the answer. Pure functions over text; the gateway
// (gateway.h) does the I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace drovar::wardel {

// Most bytes a request or response head may take, request line included.
inline constexpr std::size_t kMaxHeadBytes = 65536;

// Where the head ending with the empty line "\r\n\r\n" (or a bare "\n\n")
// ends in `buffered`, counting that line; nothing while it is incomplete.
std::optional<std::size_t> head_end(std::string_view buffered);

struct RequestHead {
  std::string method;
  std::string target;
  std::string version;                                       // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
};

// What a forward proxy is asked to do.
struct ProxyTarget {
  bool tunnel = false;  // CONNECT host:port
  std::string host;     // without IPv6 brackets
  std::uint16_t port = 0;
  std::string path;  // origin-form for plain requests ("/x?y"); empty for CONNECT
};

// A request the gateway answers itself instead of passing it on.
struct Refusal {
  int status = 400;
  std::string reason;  // a short line for the body and the exchange record
};

// Parses a complete head (up to and including its empty line). Refuses a
// malformed request line or header (400) and a version other than HTTP/1.x (505).
std::variant<RequestHead, Refusal> parse_request_head(std::string_view head);

// The proxy target of a request: "CONNECT host:port", or an absolute
// "http://host[:port]/path" URI for any other method. Origin-form targets and
// other schemes are refused (400), as is a port outside 1-65535.
std::variant<ProxyTarget, Refusal> proxy_target(const RequestHead& request);

// The head sent upstream for a plain request: origin-form target, the
// client's headers without the hop-by-hop and proxy ones, and
// "Connection: close" (one request per connection keeps the accounting of
// every exchange exact).
std::string upstream_request_head(const RequestHead& request, const ProxyTarget& target);

// The status code of a response head's first line ("HTTP/1.1 200 OK"), if it has one.
std::optional<int> response_status(std::string_view head);

// The `Proxy-Authorization` value a client sends for the credential
// "user:password" (as it takes them from a proxy URL http://user:password@…):
// "Basic " and the credential in base64.
std::string basic_proxy_authorization(std::string_view user_password);

// Whether the request carries `expected` (a basic_proxy_authorization value)
// in a Proxy-Authorization header. The scheme is matched without regard to
// case; the comparison takes time that depends only on the lengths.
bool proxy_authorized(const RequestHead& request, std::string_view expected);

// A complete response the gateway sends itself, closing the connection. A
// 407 also names the scheme the client must use (Proxy-Authenticate).
std::string error_response(int status, std::string_view reason);

// The standard reason phrase of the statuses the gateway uses.
std::string_view status_phrase(int status);

}  // namespace drovar::wardel
