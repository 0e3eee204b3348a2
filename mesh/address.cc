#include "mesh/address.h"

#include <charconv>

#include "base/error.h"

namespace drovar::mesh {

boost::asio::ip::tcp::endpoint parse_endpoint(std::string_view text) {
  auto invalid = [&](const std::string& why) {
    return Error("invalid mesh address " + std::string(text) + ": " + why);
  };
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) throw invalid("expected ip:port");
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    throw invalid("an IPv6 address needs brackets");
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535 ||
      port_text.empty()) {
    throw invalid("bad port");
  }
  boost::system::error_code parse_error;
  auto address = boost::asio::ip::make_address(std::string(host), parse_error);
  if (parse_error) throw invalid("not an IP address");
  return {address, static_cast<unsigned short>(port)};
}

std::string format_endpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
  std::string host = endpoint.address().to_string();
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace drovar::mesh
