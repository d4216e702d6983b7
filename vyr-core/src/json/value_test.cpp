/*
 * Tests the value tree through its public calls and, where layout matters, through its compact
 * JSON text. They cover key order and replacement, the different handling of repeated keys in
 * Value and Content, number kinds, and deep equality and copying.
 */
#include "json/value.h"

#include <gtest/gtest.h>

#include "json/read.h"
#include "json/write.h"

namespace vyr_core::json {
namespace {

TEST(Value, PutKeepsKeysSortedAndReplaces) {
  Value v;  // null becomes an object on the first put
  v.put("b", 1);
  v.put("a", "x");
  v.put("ab", true);
  // The second put of "a" goes to the existing slot, so the object still has three members.
  v.put("a", nullptr);
  EXPECT_EQ(to_json_text(v), R"({"a":null,"ab":true,"b":1})");
  ASSERT_NE(v.find("ab"), nullptr);
  EXPECT_TRUE(v.find("ab")->as_bool());
  EXPECT_EQ(v.find("c"), nullptr);
  EXPECT_EQ(Value(5).find("a"), nullptr);
}

TEST(Value, ObjectFromMembersKeepsTheLastOfARepeatedKey) {
  Value::Object m;
  m.emplace_back("k", 1);
  m.emplace_back("a", 2);
  m.emplace_back("k", 3);
  EXPECT_EQ(to_json_text(Value::object(m)), R"({"a":2,"k":3})");
  Content::Object c;
  c.emplace_back("k", 1);
  c.emplace_back("k", 3);
  Content content = Content::object(c);
  EXPECT_EQ(content.members().size(), 2u);
  EXPECT_EQ(content.find("k")->as_u64(), 1u);  // the first one
  // Conversion reverses the choice: find on the content saw 1, while the value keeps the later 3.
  EXPECT_EQ(to_json_text(content_to_value(content)), R"({"k":3})");
}

TEST(Value, NumbersKeepTheirKindAndEqualityIsDeep) {
  EXPECT_EQ(Value(-1).kind(), Kind::kI64);
  EXPECT_EQ(Value(std::int64_t{7}).kind(), Kind::kU64);
  EXPECT_EQ(Value(7u).kind(), Kind::kU64);
  EXPECT_EQ(Value(7.0).kind(), Kind::kDouble);
  // Equality compares the held kind first, so u64 7 and double 7.0 differ.
  EXPECT_NE(Value(7), Value(7.0));
  auto a = parse_json(R"({"x":[1,{"y":"z"}]})");
  auto b = parse_json(R"({ "x" : [ 1 , { "y" : "z" } ] })");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  Value copy = *a;
  copy.put("x", 2);  // a copy shares nothing with the original
  EXPECT_EQ(to_json_text(*a), R"({"x":[1,{"y":"z"}]})");
}

}  // namespace
}  // namespace vyr_core::json
