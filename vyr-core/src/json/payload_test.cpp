/*
 * Checks that a payload behaves the same whether it holds its text or a value. Text goes in
 * through from_text, where the codec first tries the canonical scan and otherwise reads a value;
 * text() then tells which way was taken. The results are compared with those of a plain Value read
 * from the same text, for output, equality and errors alike.
 */
#include "json/payload.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/read.h"
#include "json/write.h"

namespace vyr_core::json {
namespace {

Result<Payload> read_payload(std::string_view text) { return from_text<Payload>(text); }

std::string written(const Payload& p) {
  std::string out;
  json::write(p, out);
  return out;
}

TEST(Payload, TheWritersOwnTextIsKeptAndCopiedBack) {
  // 127 open arrays are the most that the reader allows; the error cases below try 128.
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  // The two long integers are the ends of the unsigned and signed 64-bit ranges. The doubles stand
  // in the writer's own notation, such as 1e+16 with its plus sign, since the scan formats each
  // double again and compares the bytes.
  const std::string cases[] = {
      R"({"a":1,"b":[true,false,null],"c":{"":"","d":"x\n\u0001\"\\\b\t\f\r"}})",
      "[\"é🙂\",{},[],\"\",0,-1,\"\x7f\"]",  // DEL stays a raw byte
      "18446744073709551615",
      "-9223372036854775808",
      R"([1.5,1.0,-0.0,0.0,0.00001,1e+16,1.5e+20,1e-6,123456.789,0.30000000000000004])",
      R"({"A":1,"B":2,"a":3,"é":4})",
      "null",
      deep,
  };
  for (const std::string& text : cases) {
    auto p = read_payload(text);
    ASSERT_TRUE(p) << text << ": " << p.error().render();
    ASSERT_NE(p->text(), nullptr) << text;
    EXPECT_EQ(*p->text(), text);
    EXPECT_EQ(written(*p), text);
    // The kept text is what the writer makes of its value.
    EXPECT_EQ(to_json_text(p->value()), text);
  }
}

TEST(Payload, OtherTextIsHeldAsAValueAndWrittenAsBefore) {
  // Each text is valid JSON that the writer would not produce byte for byte, or has an escaped
  // key, which the scan refuses outright. For example, -0 reads as a double and is written -0.0,
  // and 1e-400 is too small for a double and reads as zero.
  const std::string cases[] = {
      R"({"b":1,"a":2})",                                              // unsorted
      R"({"a":1,"a":2})",                                              // repeated
      R"({ "a":1})",                                                   // white space
      R"(["\/","\u0041","\u001F","\u0008","\u007f","\uD83D\uDE42"])",  // other escapes
      R"({"a\n":1})",  // an escaped key, though written the same
      R"([1E5,1.50,-0,1e-400,2e0,0.1e1])",
      "18446744073709551616",  // beyond u64
      "-9223372036854775809",  // beyond i64
  };
  for (const std::string& text : cases) {
    auto p = read_payload(text);
    ASSERT_TRUE(p) << text << ": " << p.error().render();
    EXPECT_EQ(p->text(), nullptr) << text;
    auto v = parse_json(text);
    ASSERT_TRUE(v);
    EXPECT_EQ(written(*p), to_json_text(*v)) << text;
    EXPECT_EQ(p->value(), *v);
  }
}

// A failed canonical scan sets no error and moves the reader past leading white space only, so the
// value read that follows meets the same bytes and reports the same position.
TEST(Payload, ErrorsAreThoseOfAValue) {
  // In "[1]x" the scan accepts "[1]", so there the refusal comes from what follows the value.
  // 1e400 is well formed but too large for a double.
  const std::string cases[] = {
      R"({"a":})", "[1,]",        R"({"a":1 "b":2})", "01",  "1e400", "-",
      "1.",        R"("\ud800")", "\"\xC0\xAF\"",     "\"a", "nul",   std::string(128, '['),
      "[1]x",
  };
  for (const std::string& text : cases) {
    auto p = read_payload(text);
    auto v = from_text<Value>(text);
    ASSERT_FALSE(p) << text;
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(p.error().render(), v.error().render()) << text;
  }
}

TEST(Payload, AChangeDropsTheTextAndFormsCompareByValue) {
  auto p = read_payload(R"({"a":1,"b":"x"})");
  ASSERT_TRUE(p && p->text());
  EXPECT_TRUE(p->is_object());
  // Taken before the change below, so that it can show that a copy has its own text.
  const Payload copy = *p;
  // The members are given in the other order; equality must not depend on that or on which side
  // holds the text.
  Payload as_value = *parse_json(R"({"b":"x","a":1})");
  EXPECT_EQ(copy, as_value);
  EXPECT_EQ(as_value, *p);
  ASSERT_NE(p->find("b"), nullptr);  // builds the value, keeps the text
  EXPECT_NE(p->text(), nullptr);

  // The value built by find above is moved into place and then changed, so the text has to go or
  // write would still copy the old one.
  p->put("c", 2);
  EXPECT_EQ(p->text(), nullptr);
  EXPECT_EQ(written(*p), R"({"a":1,"b":"x","c":2})");
  EXPECT_NE(*p, copy);
  EXPECT_EQ(written(copy), R"({"a":1,"b":"x"})");
  EXPECT_EQ(to_value(copy), *parse_json(R"({"a":1,"b":"x"})"));
}

TEST(Payload, MemberTextOfAKeptObject) {
  // The strings hold brackets, a comma and an escaped quote, which would end a member too early if
  // the walk did not step over strings whole.
  const std::string text = R"({"a":1,"b":{"c":[1,"]}"]},"d":"x\",}y","e":[],"f":null})";
  ASSERT_NE(read_payload(text)->text(), nullptr);
  struct Case {
    std::string_view key;
    std::optional<std::string_view> want;
  };
  // "c" is a key only inside "b": the quick search finds it quoted, then the walk over the outer
  // keys stops at "d", which sorts after it. "x" follows a quote but has a backslash after it, so
  // the quick search already rules it out.
  const Case cases[] = {
      {"a", "1"},          {"b", R"({"c":[1,"]}"]})"}, {"d", R"("x\",}y")"}, {"e", "[]"},
      {"f", "null"},       {"c", std::nullopt},        {"", std::nullopt},   {"g", std::nullopt},
      {"x", std::nullopt},  // only inside a string
  };
  for (const Case& c : cases) EXPECT_EQ(find_member_text(text, c.key), c.want) << c.key;
  // The same questions are put to the kept text and to the built value, which take separate
  // branches in has_member and member_is_true.
  for (const Payload& p : {*read_payload(text), Payload(*parse_json(text))}) {
    EXPECT_TRUE(p.has_member("f"));
    EXPECT_FALSE(p.has_member("c"));
    EXPECT_FALSE(p.member_is_true("a"));
  }
  // In the second text the walk must pass the empty array before it reaches "on".
  for (std::string_view flag : {R"({"on":true})", R"({"a":[],"on":true,"z":0})"}) {
    EXPECT_TRUE(read_payload(flag)->member_is_true("on"));
    EXPECT_TRUE(Payload(*parse_json(flag)).member_is_true("on"));
  }
  // A member's text includes its quotes, so the string "true" does not equal the bare word.
  EXPECT_FALSE(read_payload(R"({"on":"true"})")->member_is_true("on"));
  EXPECT_EQ(find_member_text("{}", "a"), std::nullopt);
  EXPECT_EQ(find_member_text("[1]", "a"), std::nullopt);
}

}  // namespace
}  // namespace vyr_core::json
