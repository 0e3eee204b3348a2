#include "wardel/src/output_capture.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/json.h"

namespace drovar::wardel {
namespace {

TEST(CappedOutput, KeepsAtMostTheLimitAcrossChunksAndCountsTheRest) {
  struct Case {
    std::uint64_t limit;
    std::vector<std::string> chunks;
    std::string kept;
    bool truncated;
  };
  const Case cases[] = {
      {10, {std::string(100, 'x')}, std::string(10, 'x'), true},
      {10, {"abcd", "efgh", "ijkl"}, "abcdefghij", true},
      {10, {"abcde", "fghij"}, "abcdefghij", false},
      {0, {"a"}, "", true},
      {0, {}, "", false},
  };
  for (const Case& c : cases) {
    CappedOutput out(c.limit);
    std::uint64_t total = 0;
    for (const auto& chunk : c.chunks) {
      out.append(chunk);
      total += chunk.size();
    }
    EXPECT_EQ(out.kept(), c.kept);
    EXPECT_EQ(out.truncated(), c.truncated);
    EXPECT_EQ(out.total_bytes(), total);
  }
}

TEST(CappedOutput, TextDropsACharacterCutByTheCap) {
  CappedOutput out(4);
  out.append("ab\xC3\xA9\xE2\x82\xAC");  // "abé€": the cap falls inside "€"
  EXPECT_EQ(out.kept(), "ab\xC3\xA9");
  EXPECT_EQ(out.text(), "ab\xC3\xA9");

  CappedOutput cut(3);
  cut.append("ab\xC3\xA9");
  EXPECT_EQ(cut.text(), "ab");
}

TEST(Utf8, InvalidBytesBecomeReplacementCharactersAndTheTextSerialises) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC0\xAF", r + r},                  // overlong "/"
      {"\xED\xA0\x80", r + r + r},          // UTF-16 surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {"x\xE2\x82", "x" + r + r},           // cut short, not at a cap
  };
  for (const Case& c : cases) {
    std::string text = to_valid_utf8(c.in);
    EXPECT_EQ(text, c.out);
    EXPECT_NO_THROW(to_compact(OrderedJson(text)));
  }
}

TEST(Utf8, CutCharacterIsOnlyAValidPrefixAtTheEnd) {
  struct Case {
    std::string in;
    std::size_t keep;
  };
  const Case cases[] = {
      {"abc", 3},        {"ab\xC3", 2},     {"ab\xE2\x82", 2}, {"ab\xF0\x9F\x98", 2},
      {"ab\xC3\xA9", 4}, {"ab\xE0\x80", 4},  // no valid sequence starts E0 80: invalid, not cut
      {"ab\x82", 3},     {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(without_cut_character(c.in), c.keep) << c.in;
}

}  // namespace
}  // namespace drovar::wardel
