// Socket addresses as the mesh writes them: "ip:port", with IPv6 in brackets
// ("[::1]:29517"). Only IP literals: the mesh never looks names up.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace drovar::mesh {

// Throws Error("invalid mesh address {text}: …") for anything else.
boost::asio::ip::tcp::endpoint parse_endpoint(std::string_view text);

std::string format_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace drovar::mesh
