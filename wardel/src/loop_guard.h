// Whether a proxy target lands on one of the gateway's own listeners. A
// gateway that connected to itself would proxy its own request again, hop
// after hop, until its connections run out.
//
// Addresses are compared as the kernel routes them, not as they are spelled:
// an IPv4-mapped IPv6 address (::ffff:127.0.0.1) is its IPv4 address; the
// unspecified addresses (0.0.0.0, ::) mean this host, as connect(2) takes
// them; any loopback address counts as every other one (a listener on
// 127.0.0.1 may be reached through ::1 where the two are bridged, and
// refusing a second loopback address costs nothing); and a listener on the
// unspecified address is reached through every address of this host.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <vector>

namespace drovar::wardel {

// `address` with an IPv4-mapped IPv6 address turned into its IPv4 address.
boost::asio::ip::address unmapped(const boost::asio::ip::address& address);

// Whether a connection to `target` reaches `listener`. `local` holds the
// addresses of this host's interfaces.
bool lands_on(const boost::asio::ip::tcp::endpoint& target,
              const boost::asio::ip::tcp::endpoint& listener,
              const std::vector<boost::asio::ip::address>& local);

// The addresses of this host's interfaces (getifaddrs); empty when they
// cannot be read.
std::vector<boost::asio::ip::address> local_interface_addresses();

}  // namespace drovar::wardel
