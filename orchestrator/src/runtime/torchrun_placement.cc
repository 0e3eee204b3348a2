#include "runtime/torchrun_placement.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <memory>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "mesh/address.h"

namespace drovar {
namespace {

constexpr log::Target kLog("tressel_drovar::runtime");
constexpr std::uint64_t kMeshPortOffset = 17;

std::uint64_t parse_required(const std::string& name, const std::string& text) {
  auto value = parse_decimal_u64(text);
  if (!value) {
    throw Error("not an unsigned integer: " + drovar::quoted(text)).with_context("parse " + name);
  }
  return *value;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  auto value = parse_decimal_u64(text);
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// "host:port" for the mesh: brackets around an IPv6 literal.
std::string join_host_port(const std::string& ip, std::uint16_t port) {
  bool v6 = ip.find(':') != std::string::npos;
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

std::string derive_seed(const std::string& address, std::uint16_t port,
                        const HostResolver& resolve) {
  std::string as_given = address + ":" + std::to_string(port);
  return with_context("parse Mesh seed " + as_given, [&] {
    // An IP literal, bracketed or not, is taken as it is.
    std::string host = address;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    if (!ec) return mesh::format_endpoint(mesh::parse_endpoint(join_host_port(host, port)));
    if (host.empty()) throw Error("empty address");
    return mesh::format_endpoint(mesh::parse_endpoint(join_host_port(resolve(host), port)));
  });
}

}  // namespace

std::string resolve_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) throw Error("resolve " + host + ": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  // IPv4 first: "localhost" commonly maps to both ::1 and 127.0.0.1, and a
  // driver listening on 0.0.0.0 is reachable on the IPv4 one only.
  const addrinfo* pick = nullptr;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
    if (!pick && a->ai_family == AF_INET6) pick = a;
  }
  if (!pick) throw Error("resolve " + host + ": no IP address");
  char text[NI_MAXHOST];
  rc =
      ::getnameinfo(pick->ai_addr, pick->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
  if (rc != 0) throw Error("resolve " + host + ": " + ::gai_strerror(rc));
  return text;
}

std::optional<TorchrunPlacement> detect_torchrun_placement(const EnvLookup& env,
                                                           const HostResolver& resolve) {
  auto rank_text = env("RANK");
  if (!rank_text) return std::nullopt;
  TorchrunPlacement p;
  p.rank = parse_required("RANK", *rank_text);

  auto world_text = env("WORLD_SIZE");
  if (!world_text) throw Error("WORLD_SIZE required when RANK is set (use torchrun)");
  p.world_size = parse_required("WORLD_SIZE", *world_text);
  if (p.world_size == 0) throw Error("WORLD_SIZE must be >= 1");
  if (p.rank >= p.world_size) {
    throw Error("RANK " + std::to_string(p.rank) + " >= WORLD_SIZE " +
                std::to_string(p.world_size));
  }

  p.master_address = env("MASTER_ADDR").value_or("127.0.0.1");
  std::string master_port_text = env("MASTER_PORT").value_or("29500");
  auto master_port = parse_port(master_port_text);
  if (!master_port) {
    throw Error("not a port number: " + drovar::quoted(master_port_text))
        .with_context("parse MASTER_PORT");
  }
  p.master_port = *master_port;
  std::optional<std::uint16_t> mesh_port;
  if (auto text = env("TRESSEL_MESH_PORT")) mesh_port = parse_port(*text);
  p.mesh_port = mesh_port.value_or(static_cast<std::uint16_t>(
      std::min<std::uint64_t>(std::uint64_t{p.master_port} + kMeshPortOffset, 65535)));

  p.seed = derive_seed(p.master_address, p.mesh_port, resolve);
  kLog.debug("torchrun placement detected",
             {{"rank", p.rank}, {"world_size", p.world_size}, {"seed", p.seed}});
  return p;
}

}  // namespace drovar
