/*
 * Pins down the exact text produced by the compact and pretty writers. Doubles are also read back
 * through the parser, so the notation is checked for both its look and its lossless round trip.
 * Other tests cover string escapes, the integer limits, white space and the pretty layout, both
 * from a whole value and from pieces called by hand.
 */
#include "json/write.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "json/read.h"

namespace vyr_core::json {
namespace {

TEST(WriteJson, FloatNotation) {
  struct Case {
    double d;
    std::string_view text;
  };
  // The cases sit on both sides of the notation switches: 9999999999999998.0 is plain and 1e16 is
  // not, 0.00001 is plain and 0.000001 is not. The smallest subnormal and the largest finite
  // double cover the ends of the range.
  const Case cases[] = {
      {1, "1.0"},
      {0.1, "0.1"},
      {0.5, "0.5"},
      {123.45, "123.45"},
      {0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {1e16, "1e+16"},
      {1.5e20, "1.5e+20"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {0.000001, "1e-6"},
      {2.5e-7, "2.5e-7"},
      {1.0 / 3, "0.3333333333333333"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-1e100, "-1e+100"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_json_double(c.d, out);
    EXPECT_EQ(out, c.text);
    auto back = parse_json(out);
    ASSERT_TRUE(back) << out;
    // as_double also requires the parser to have produced a double, so "1.0" must not be read back
    // as an integer.
    EXPECT_EQ(back->as_double(), c.d) << out;
    // Negative zero equals zero, so the comparison above would miss a lost sign.
    EXPECT_EQ(std::signbit(back->as_double()), std::signbit(c.d)) << out;
  }
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    std::string out;
    write_json_double(d, out);
    EXPECT_EQ(out, "null");
  }
}

TEST(WriteJson, StringsEscapeOnlyQuoteBackslashAndControlBytes) {
  std::string out;
  write_json_string("\n\t\"\\\x01\xc3\xa9/\x7f\x1f\b\f\r", out);
  EXPECT_EQ(out, "\"\\n\\t\\\"\\\\\\u0001\xc3\xa9/\x7f\\u001f\\b\\f\\r\"");
  out.clear();
  // The explicit length keeps the embedded zero byte, where a plain C string would end after "a".
  write_json_string(std::string_view("a\0b", 3), out);
  EXPECT_EQ(out, R"("a\u0000b")");
}

TEST(WriteJson, Integers) {
  std::string out;
  // The largest u64 and the smallest i64 give the longest integer texts, 20 characters each.
  write_json_u64(18446744073709551615u, out);
  out += ' ';
  write_json_i64(std::numeric_limits<std::int64_t>::min(), out);
  out += ' ';
  write_json(Value(-1), out);
  out += ' ';
  write_json(Value(0u), out);
  EXPECT_EQ(out, "18446744073709551615 -9223372036854775808 -1 0");
}

TEST(WriteJson, CompactHasNoWhiteSpace) {
  auto v = parse_json(R"( { "b" : [ 1 , { } , [ ] , null , true ] , "a" : "x" } )");
  ASSERT_TRUE(v);
  // "a" moves ahead of "b" because the parsed object holds its keys sorted.
  EXPECT_EQ(to_json_text(*v), R"({"a":"x","b":[1,{},[],null,true]})");
}

TEST(WriteJson, PrettyLayout) {
  auto v = parse_json(R"({"pairings":[{"id":"a","tags":[],"meta":{}}],"n":1})");
  ASSERT_TRUE(v);
  std::string out;
  write_json_pretty(*v, out);
  EXPECT_EQ(out,
            "{\n"
            "  \"n\": 1,\n"
            "  \"pairings\": [\n"
            "    {\n"
            "      \"id\": \"a\",\n"
            "      \"meta\": {},\n"
            "      \"tags\": []\n"
            "    }\n"
            "  ]\n"
            "}");
  // The writer appends, so the buffer has to be emptied between the two checks.
  out.clear();
  write_json_pretty(Value::object(), out);
  EXPECT_EQ(out, "{}");
}

TEST(WriteJson, PrettyPiecesComposeByHand) {
  std::string out;
  PrettyWriter w(out);
  pretty_json_begin_object(w);
  pretty_json_key(w, "port", true);
  write_json_u64(8765, w.out);
  pretty_json_key(w, "list", false);
  pretty_json_begin_array(w);
  pretty_json_element(w, true);
  w.out += "1";
  pretty_json_end_array(w);
  pretty_json_end_object(w);
  EXPECT_EQ(out, "{\n  \"port\": 8765,\n  \"list\": [\n    1\n  ]\n}");
  // Each begin must be matched by an end, which brings the depth back to its starting value.
  EXPECT_EQ(w.depth, 0);
}

}  // namespace
}  // namespace vyr_core::json
