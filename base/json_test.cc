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

}  // namespace
}  // namespace drovar
