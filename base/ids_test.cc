#include "base/ids.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace drovar {
namespace {

TEST(Ids, UuidFormsAreVersion4AndDistinct) {
  std::regex hyphenated("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::regex simple("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto u = uuid_v4();
    EXPECT_TRUE(std::regex_match(u, hyphenated)) << u;
    EXPECT_TRUE(std::regex_match(uuid_v4_simple(), simple));
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Ids, Sha256KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace drovar
