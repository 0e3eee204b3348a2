#include "plan/result_json_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/error.h"

namespace drovar {
namespace {

bool parser_accepts(std::string_view text) {
  try {
    parse_ordered_json(text);
    return true;
  } catch (const Error&) {
    return false;
  }
}

// Where the check and the parser must agree: each edge of the UTF-8 table,
// every escape, number forms and ranges, nesting at the limit, structure.
TEST(CheckedMembers, AgreesWithTheParserOnEveryEdge) {
  std::string deepest = std::string(999, '[') + std::string(999, ']');
  std::string too_deep = std::string(1000, '[') + std::string(1000, ']');
  const std::vector<std::pair<std::string, bool>> values = {
      {"\"plain ~\"", true},
      {"\"\xC2\x80 \xDF\xBF\"", true},
      {"\"\xC1\xBF\"", false},  // overlong
      {"\"\xE0\xA0\x80 \xEF\xBF\xBF\"", true},
      {"\"\xE0\x9F\xBF\"", false},  // overlong
      {"\"\xED\x9F\xBF\"", true},
      {"\"\xED\xA0\x80\"", false},  // a surrogate
      {"\"\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF\"", true},
      {"\"\xF0\x8F\xBF\xBF\"", false},  // overlong
      {"\"\xF4\x90\x80\x80\"", false},  // past U+10FFFF
      {"\"\xF5\x80\x80\x80\"", false},
      {"\"\x80\"", false},
      {"\"\xC3\"", false},
      {"\"\xE2\x82\"", false},
      {"\"\xC3\x28\"", false},
      {std::string("\"a\0b\"", 5), false},
      {"\"\x1f\"", false},
      {"\"\x7f\"", true},
      {R"("\" \\ \/ \b \f \n \r \t \u0000 \u00e9 \uFFFF")", true},
      {R"("\ud83d\ude00")", true},
      {R"("\ud83d")", false},
      {R"("\ud83d\u0041")", false},
      {R"("\ude00")", false},
      {R"("\u12G4")", false},
      {R"("\u12")", false},
      {R"("\x")", false},
      {R"("\)", false},
      {"\"unclosed", false},
      {"0", true},
      {"-0", true},
      {"-0.0e-0", true},
      {"1.5E+3", true},
      {"18446744073709551616", true},
      {"-9223372036854775809", true},
      {std::string(300, '9'), true},
      {"1e308", true},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"1e", false},
      {"1e+", false},
      {"-", false},
      {"--1", false},
      {"0x10", false},
      {"NaN", false},
      {"true", true},
      {"tru", false},
      {"truex", false},
      {"null", true},
      {"nul", false},
      {"{}", true},
      {"[]", true},
      {R"({"a":1,"a":2})", true},
      {R"({"a" : [ 1 , { "b" : null } ] })", true},
      {"[1,]", false},
      {"[,1]", false},
      {"{\"a\"}", false},
      {"{\"a\":}", false},
      {"{1:2}", false},
      {"[1 2]", false},
      {"[", false},
      {"]", false},
      {deepest, true},
      {too_deep, false},
  };
  for (const auto& [value, valid] : values) {
    SCOPED_TRACE(value.size() > 80 ? value.substr(0, 80) : value);
    std::string text = R"({"task_id":"t","value":)" + value + "}";
    ASSERT_EQ(parser_accepts(text), valid) << "the table is wrong";
    auto members = checked_members(text);
    EXPECT_EQ(members.has_value(), valid);
    if (members) {
      ASSERT_EQ(members->size(), 2u);
      EXPECT_EQ((*members)[1].key, "value");
      EXPECT_EQ((*members)[1].value, value);
      EXPECT_EQ((*members)[1].whole, "\"value\":" + value);
    }
  }
}

// Texts the parser accepts but the check leaves to it, and texts that are
// not objects.
TEST(CheckedMembers, LeavesToTheParserWhatItCannotTellOrIsNoObject) {
  for (const char* text : {"\xEF\xBB\xBF{\"a\":1}", R"({"v\u0061lue":1})", R"({"a":1e400})",
                           R"({"a":1e-400})", "[1]", "\"s\"", "{\"a\":1} x", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(checked_members(text));
  }
  auto spaced = checked_members(" {\n \"a\" : 1 ,\t\"b\":[] \r\n} ");
  ASSERT_TRUE(spaced);
  ASSERT_EQ(spaced->size(), 2u);
  EXPECT_EQ((*spaced)[0].whole, "\"a\" : 1");
  EXPECT_EQ((*spaced)[1].value, "[]");
}

// Mangled result lines: whatever the check accepts, the parser accepts, and
// the members it lists are the parser's. The seed is fixed so a failure can
// be repeated.
TEST(CheckedMembers, NeverAcceptsWhatTheParserRefuses) {
  const std::string base =
      R"({"task_id":"t-\u00e9","ok":true,"value":{"rows":[{"i":-12,"f":0.5e-3,"s":"\ud83d\ude00"},)"
      "null,false,\"\\u00e9\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"],\"n\":18446744073709551615},"
      R"("metrics":{"m":1.25E+2},"worker":"w0"})";
  ASSERT_TRUE(checked_members(base));
  const std::string bytes =
      std::string("\"\\{}[],:0159-+.eEu tfn\x80\xBF\xC2\xDF\xE0\xED\xF0\xF4\xFF") + '\0';
  std::mt19937 random(20261214);
  int accepted = 0;
  for (int round = 0; round < 100000; ++round) {
    std::string text = base;
    int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = random() % text.size();
      char byte = bytes[random() % bytes.size()];
      switch (random() % 3) {
        case 0: text[at] = byte; break;
        case 1: text.insert(at, 1, byte); break;
        default: text.erase(at, 1); break;
      }
    }
    auto members = checked_members(text);
    if (!members) continue;
    ++accepted;
    ASSERT_TRUE(parser_accepts(text)) << text;
    OrderedJson tree = parse_ordered_json(text);
    for (const MemberText& member : *members) {
      ASSERT_TRUE(tree.contains(std::string(member.key))) << text;
    }
  }
  EXPECT_GT(accepted, 1000);  // the mangling leaves enough texts whole to mean something
}

}  // namespace
}  // namespace drovar
