#include "wardel/src/http_head.h"

#include <algorithm>
#include <cctype>
#include <tuple>

#include "base/text.h"

namespace drovar::wardel {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// RFC 9110 token characters: what a method and a header name may hold.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  auto value = parse_decimal_u64(text);
  if (!value || *value == 0 || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// "host:port", "[v6]:port", or a bare host when `default_port` is given.
std::optional<std::pair<std::string, std::uint16_t>> split_authority(
    std::string_view authority, std::optional<std::uint16_t> default_port) {
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::string_view rest;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
  } else {
    auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (host.empty() || has_control(host) || host.find_first_of(" /\\") != std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<std::uint16_t> port = default_port;
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    port = parse_port(rest.substr(1));
  }
  if (!port) return std::nullopt;
  return std::make_pair(std::string(host), *port);
}

bool is_hop_by_hop(std::string_view name) {
  for (std::string_view hop :
       {"connection", "keep-alive", "proxy-connection", "proxy-authorization", "proxy-authenticate",
        "te", "trailer", "upgrade"}) {
    if (iequals(name, hop)) return true;
  }
  return false;
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::string basic_proxy_authorization(std::string_view user_password) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "Basic ";
  std::size_t i = 0;
  for (; i + 2 < user_password.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(user_password[i]) << 16 |
                 static_cast<unsigned char>(user_password[i + 1]) << 8 |
                 static_cast<unsigned char>(user_password[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  if (std::size_t rest = user_password.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(user_password[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(user_password[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

bool proxy_authorized(const RequestHead& request, std::string_view expected) {
  constexpr std::string_view kScheme = "Basic ";
  for (const auto& [name, value] : request.headers) {
    if (!iequals(name, "proxy-authorization")) continue;
    std::string_view v = trim_space(value);
    if (v.size() < kScheme.size() || !iequals(v.substr(0, kScheme.size()), kScheme)) continue;
    std::string_view credential = trim_space(v.substr(kScheme.size()));
    if (same_secret(credential, expected.substr(std::min(kScheme.size(), expected.size())))) {
      return true;
    }
  }
  return false;
}

std::optional<std::size_t> head_end(std::string_view buffered) {
  auto crlf = buffered.find("\r\n\r\n");
  auto lf = buffered.find("\n\n");
  std::optional<std::size_t> end;
  if (crlf != std::string_view::npos) end = crlf + 4;
  if (lf != std::string_view::npos && (!end || lf + 2 < *end)) end = lf + 2;
  return end;
}

std::variant<RequestHead, Refusal> parse_request_head(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    auto lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    head.remove_prefix(lf + 1);
  }
  if (lines.empty()) return Refusal{400, "empty request"};

  RequestHead request;
  std::string_view first = lines.front();
  auto sp1 = first.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || first.find(' ', sp2 + 1) != std::string_view::npos) {
    return Refusal{400, "malformed request line"};
  }
  std::string_view method = first.substr(0, sp1);
  std::string_view target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = first.substr(sp2 + 1);
  if (!is_token(method) || target.empty() || has_control(target)) {
    return Refusal{400, "malformed request line"};
  }
  if (!version.starts_with("HTTP/")) return Refusal{400, "malformed request line"};
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    return Refusal{505, "only HTTP/1.0 and HTTP/1.1 are served"};
  }
  request.method = method;
  request.target = target;
  request.version = version;

  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty()) continue;  // the terminating empty line
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
      return Refusal{400, "malformed header line"};
    }
    std::string_view value = trim_space(line.substr(colon + 1));
    if (has_control(value)) return Refusal{400, "malformed header line"};
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return request;
}

std::variant<ProxyTarget, Refusal> proxy_target(const RequestHead& request) {
  ProxyTarget target;
  if (request.method == "CONNECT") {
    auto authority = split_authority(request.target, std::nullopt);
    if (!authority) return Refusal{400, "CONNECT needs a host:port target"};
    target.tunnel = true;
    std::tie(target.host, target.port) = *authority;
    return target;
  }
  constexpr std::string_view kScheme = "http://";
  std::string_view uri = request.target;
  if (uri.size() < kScheme.size() || !iequals(uri.substr(0, kScheme.size()), kScheme)) {
    return Refusal{400, "a proxied request needs an absolute http:// target (use CONNECT for TLS)"};
  }
  uri.remove_prefix(kScheme.size());
  auto path_start = uri.find_first_of("/?#");
  auto authority = split_authority(uri.substr(0, path_start), 80);
  if (!authority) return Refusal{400, "malformed host in the request target"};
  std::tie(target.host, target.port) = *authority;
  std::string_view path = path_start == std::string_view::npos ? "" : uri.substr(path_start);
  if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  target.path = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  return target;
}

std::string upstream_request_head(const RequestHead& request, const ProxyTarget& target) {
  std::string head = request.method + " " + target.path + " " + request.version + "\r\n";
  bool has_host = false;
  for (const auto& [name, value] : request.headers) {
    if (is_hop_by_hop(name)) continue;
    if (iequals(name, "host")) has_host = true;
    head += name + ": " + value + "\r\n";
  }
  if (!has_host) {
    bool v6 = target.host.find(':') != std::string::npos;
    head += "Host: " + (v6 ? "[" + target.host + "]" : target.host) +
            (target.port == 80 ? "" : ":" + std::to_string(target.port)) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  return head;
}

std::optional<int> response_status(std::string_view head) {
  if (!head.starts_with("HTTP/")) return std::nullopt;
  auto sp = head.find(' ');
  if (sp == std::string_view::npos || head.size() < sp + 4) return std::nullopt;
  auto code = parse_decimal_u64(head.substr(sp + 1, 3));
  if (!code || *code < 100 || *code > 999) return std::nullopt;
  return static_cast<int>(*code);
}

std::string_view status_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    case 502: return "Bad Gateway";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

std::string error_response(int status, std::string_view reason) {
  std::string body = std::string(reason) + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(status_phrase(status)) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) +
         (status == 407 ? "\r\nProxy-Authenticate: Basic realm=\"wardel gateway\"" : "") +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace drovar::wardel
