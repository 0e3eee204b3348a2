#include "wardel/src/loop_guard.h"

#include <gtest/gtest.h>

namespace drovar::wardel {
namespace {
namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::tcp;

tcp::endpoint at(const char* a, std::uint16_t port) { return {make_address(a), port}; }

TEST(LoopGuard, EverySpellingOfThisHostReachesTheListener) {
  const std::vector<asio::ip::address> local = {make_address("10.1.2.3"), make_address("fd00::7")};
  struct Case {
    const char* target;
    const char* listener;
    bool lands;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.2", "127.0.0.1", true},
      {"::1", "127.0.0.1", true},
      {"0.0.0.0", "127.0.0.1", true},
      {"::", "127.0.0.1", true},
      {"::ffff:127.0.0.1", "127.0.0.1", true},
      {"::ffff:0.0.0.0", "127.0.0.1", true},
      {"10.1.2.3", "127.0.0.1", false},  // another address of this host: a different socket
      {"10.1.2.3", "0.0.0.0", true},
      {"::ffff:10.1.2.3", "0.0.0.0", true},
      {"fd00::7", "::", true},
      {"127.0.0.1", "::", true},
      {"10.1.2.3", "10.1.2.3", true},
      {"0.0.0.0", "10.1.2.3", true},
      {"10.9.9.9", "0.0.0.0", false},  // another host
      {"8.8.8.8", "127.0.0.1", false},
      {"::ffff:8.8.8.8", "0.0.0.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lands_on(at(c.target, 8080), at(c.listener, 8080), local), c.lands)
        << c.target << " -> " << c.listener;
  }
  // Another port never lands; nor does a listener not bound yet.
  EXPECT_FALSE(lands_on(at("127.0.0.1", 8081), at("127.0.0.1", 8080), local));
  EXPECT_FALSE(lands_on(at("127.0.0.1", 0), at("127.0.0.1", 0), local));
}

TEST(LoopGuard, UnmappedTurnsMappedAddressesIntoIpv4) {
  EXPECT_EQ(unmapped(make_address("::ffff:127.0.0.1")), make_address("127.0.0.1"));
  EXPECT_EQ(unmapped(make_address("::1")), make_address("::1"));
  EXPECT_EQ(unmapped(make_address("10.0.0.1")), make_address("10.0.0.1"));
}

TEST(LoopGuard, LocalAddressesIncludeLoopback) {
  auto local = local_interface_addresses();
  EXPECT_NE(std::find(local.begin(), local.end(), make_address("127.0.0.1")), local.end());
}

}  // namespace
}  // namespace drovar::wardel
