#include "wardel/src/loop_guard.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace drovar::wardel {
namespace asio = boost::asio;
using asio::ip::address;

address unmapped(const address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

namespace {

// Whether `a` names this host: loopback, unspecified, or an interface's address.
bool is_this_host(const address& a, const std::vector<address>& local) {
  return a.is_loopback() || a.is_unspecified() ||
         std::find(local.begin(), local.end(), a) != local.end();
}

}  // namespace

bool lands_on(const asio::ip::tcp::endpoint& target, const asio::ip::tcp::endpoint& listener,
              const std::vector<address>& local) {
  if (listener.port() == 0 || target.port() != listener.port()) return false;
  address to = unmapped(target.address());
  address own = unmapped(listener.address());
  std::vector<address> here;
  for (const address& a : local) here.push_back(unmapped(a));
  if (!is_this_host(to, here)) return false;
  // A listener on every address takes whatever reaches this host.
  if (own.is_unspecified()) return true;
  // connect(2) sends the unspecified address to this host's loopback.
  if (to.is_unspecified()) return own.is_loopback() || is_this_host(own, here);
  if (to.is_loopback() && own.is_loopback()) return true;
  return to == own;
}

std::vector<address> local_interface_addresses() {
  std::vector<address> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      found.push_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr),
                bytes.begin());
      found.push_back(asio::ip::address_v6(bytes, in6->sin6_scope_id));
    }
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace drovar::wardel
