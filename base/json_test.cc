#include "base/json.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace drovar {
namespace {

TEST(Json, RecordRejectsTopLevelDuplicateButNotNested) {
  EXPECT_THROW(
      {
        try {
          parse_record(R"({"a":1,"b":2,"a":3})");
        } catch (const Error& e) {
          EXPECT_EQ(e.render(), "duplicate field `a`");
          throw;
        }
      },
      Error);
  auto nested = parse_record(R"({"a":{"x":1,"x":2}})");
  EXPECT_EQ(nested["a"]["x"], 2);
  EXPECT_THROW(parse_record("[1]"), Error);
  EXPECT_THROW(parse_record("{"), Error);
}

TEST(Json, OrderedOutputKeepsInsertionOrderAndSortedOutputSorts) {
  OrderedJson v;
  v["b"] = 1;
  v["a"] = {{"z", 1}, {"y", 2}};
  EXPECT_EQ(to_compact(v), R"({"b":1,"a":{"z":1,"y":2}})");
  EXPECT_EQ(to_sorted_compact(v), R"({"a":{"y":2,"z":1},"b":1})");
  EXPECT_EQ(to_pretty(OrderedJson{{"k", 1}}), "{\n  \"k\": 1\n}");
}

TEST(Json, FloatsKeepAFractionAndStringsAreQuoted) {
  EXPECT_EQ(to_compact(OrderedJson(3.0)), "3.0");
  EXPECT_EQ(quoted("In\"fra"), R"("In\"fra")");
  EXPECT_THROW(to_compact(OrderedJson(std::string("\xff"))), Error);
}

TEST(Json, WriterMatchesTheLibrarysOwnOutput) {
  const char* docs[] = {
      R"({})", R"([])", R"({"a":[1,2,{"b":null}],"c":{},"d":[]})", R"("t\u00e9\n")",
      R"([1.5,-0.25,1e+100,true,false,-7,18446744073709551615])",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    OrderedJson v = OrderedJson::parse(doc);
    EXPECT_EQ(to_compact(v), v.dump());
    EXPECT_EQ(to_pretty(v), v.dump(2));
    EXPECT_EQ(to_compact(parse_ordered_json(doc)), v.dump());
  }
}

// Integers past 64 bits keep every digit through parse and output; a double
// would make 2**70 and 2**70 + 1 the same number.
TEST(Json, IntegersBeyondSixtyFourBitsKeepTheirDigits) {
  const char* big = "1180591620717411303424";
  const char* next = "1180591620717411303425";
  struct Case {
    std::string text;
    std::string compact;
  };
  const Case cases[] = {
      {big, big},
      {std::string("-") + big, std::string("-") + big},
      {std::string(R"({"id":)") + big + R"(,"v":[)" + next + R"(,1.5]})",
       std::string(R"({"id":)") + big + R"(,"v":[)" + next + R"(,1.5]})"},
      {"1267650600228229401496703205376", "1267650600228229401496703205376"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    OrderedJson v = parse_ordered_json(c.text);
    EXPECT_EQ(to_compact(v), c.compact);
    EXPECT_EQ(to_compact(parse_json(c.text)), c.compact);
    EXPECT_EQ(to_compact(parse_ordered_json(to_pretty(v))), c.compact);
  }
  EXPECT_NE(parse_ordered_json(big), parse_ordered_json(next));
  EXPECT_TRUE(is_big_integer(parse_ordered_json(big)));
  EXPECT_EQ(big_integer_text(parse_ordered_json(big)), big);
  EXPECT_STREQ(json_type_name(parse_ordered_json(big)), "number");
  EXPECT_EQ(to_sorted_compact(parse_ordered_json(std::string(R"({"b":)") + big + R"(,"a":1})")),
            std::string(R"({"a":1,"b":)") + big + "}");
}

TEST(Json, NestingPastTheLimitIsAClearErrorNotACrash) {
  auto nested = [](int depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_NO_THROW(parse_ordered_json(nested(kMaxJsonDepth, '[', ']')));
  for (int depth : {kMaxJsonDepth + 1, 100000}) {
    for (auto parse : {+[](std::string_view t) { (void)parse_ordered_json(t); },
                       +[](std::string_view t) { (void)parse_json(t); },
                       +[](std::string_view t) { (void)parse_record(t); }}) {
      std::string text = "{\"a\":" + nested(depth, '[', ']') + "}";
      try {
        parse(text);
        ADD_FAILURE() << "accepted depth " << depth;
      } catch (const Error& e) {
        EXPECT_EQ(e.render(), "JSON nested deeper than 1000 levels");
      }
    }
  }
  // Unbalanced deep text fails on depth before it fails on syntax.
  EXPECT_THROW(parse_ordered_json(std::string(200000, '[')), Error);
}

// Member texts are the exact text of each value, whatever is inside it.
TEST(Json, MemberTextsAreTheValuesAsWritten) {
  JsonMemberTexts m = json_member_texts(
      R"( {"a": "x\"}{", "b" :[1, {"c": "]"}] , "\u0064":-1.5e3,"e":{}} )");
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0], (std::pair<std::string, std::string_view>{"a", R"("x\"}{")"}));
  EXPECT_EQ(m[1].second, R"([1, {"c": "]"}])");
  EXPECT_EQ(m[2], (std::pair<std::string, std::string_view>{"d", "-1.5e3"}));
  EXPECT_EQ(m[3].second, "{}");
  EXPECT_TRUE(json_member_texts("{}").empty());
}

TEST(Json, MemberTextsRefuseWhatIsNotAnObjectOfThatShape) {
  std::string deep = "{\"a\":" + std::string(kMaxJsonDepth, '[') +
                     std::string(kMaxJsonDepth, ']') + "}";
  for (const std::string& text : std::vector<std::string>{"", "[]", "{", R"({"a")", R"({"a":})", R"({"a":"x})",
                           R"({"a":[1,2})", R"({"a":[1}])", R"({"a":1 "b":2})",
                           R"({"a":1} x)", "{\"a\":\"\n\"}", R"({a:1})", deep}) {
    EXPECT_THROW(json_member_texts(text), Error) << text.substr(0, 40);
  }
  std::string deepest = "{\"a\":" + std::string(kMaxJsonDepth - 1, '[') +
                        std::string(kMaxJsonDepth - 1, ']') + "}";
  EXPECT_NO_THROW(json_member_texts(deepest));
}

}  // namespace
}  // namespace drovar
