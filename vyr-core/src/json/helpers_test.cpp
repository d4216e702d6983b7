/*
 * Pins the error texts and positions of the shared readers and the object text that the put
 * functions lead to. Each reader case has its own TextReader, because a reader keeps its first
 * error.
 */
#include "json/helpers.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "json/write.h"

namespace vyr_core {
namespace {

TEST(Helpers, OptionalReadersAndObjectReader) {
  // The column counts the bytes consumed: the space, "nul" and the comma that stands where the
  // second "l" was expected make 5.
  json::TextReader r(R"( nul,)");
  std::optional<std::int64_t> t;
  EXPECT_FALSE(json::optional_i64_from_json(r, t));
  EXPECT_EQ(r.error().render(), "expected ident at line 1 column 5");
  json::TextReader end(" n");
  std::optional<std::string> s;
  EXPECT_FALSE(json::optional_string_from_json(end, s));
  EXPECT_EQ(end.error().render(), "EOF while parsing a value at line 1 column 2");
  // One above the u16 maximum. The number is read whole before its range is checked, so the column
  // is 5.
  json::TextReader port("65536");
  std::optional<std::uint16_t> p;
  EXPECT_FALSE(json::optional_u16_from_json(port, p));
  EXPECT_EQ(port.error().render(),
            "invalid value: integer `65536`, expected u16 at line 1 column 5");
  json::TextReader obj(R"({"k":1,"k":2})");
  json::Value v;
  ASSERT_TRUE(json::json_value_object_from_json(obj, v));
  EXPECT_EQ(json::to_json_text(v), R"({"k":2})");
  // An array is named without consuming its bracket, hence column 0. `v` still holds the object
  // from before.
  json::TextReader arr("[1]");
  EXPECT_FALSE(json::json_value_object_from_json(arr, v));
  EXPECT_EQ(arr.error().render(), "invalid type: sequence, expected a map at line 1 column 0");
  // 2 to the power 32 fits u64 but not u32, so one content value shows both outcomes.
  auto c = json::parse_json_content("4294967296");
  ASSERT_TRUE(c);
  EXPECT_EQ(json::content_to_u32(*c).error().render(),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(json::content_to_u64(*c), 4294967296u);
  EXPECT_EQ(json::content_to_i32(*json::parse_json_content("-5")), -5);
}

TEST(Helpers, PutFamily) {
  json::Value o;
  json::json_value_put_i64(o, "n", -3);
  json::json_value_put_i64(o, "p", 3);
  json::json_value_put_optional_u32(o, "u", std::nullopt);
  json::json_value_put_string_list(o, "l", {"x"});
  json::json_value_put_string(o, "a", "first");
  json::json_value_put_string(o, "a", "second");
  // The fields went in as n, p, u, l, a and come out in key order, with the second "a" in place of
  // the first.
  EXPECT_EQ(json::to_json_text(o), R"({"a":"second","l":["x"],"n":-3,"p":3,"u":null})");
  // Both went in as int64; the sign alone decides the kind.
  EXPECT_EQ(o.find("n")->kind(), json::Kind::kI64);
  EXPECT_EQ(o.find("p")->kind(), json::Kind::kU64);
}

}  // namespace
}  // namespace vyr_core
