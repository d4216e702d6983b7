/*
 * Pins down what the JSON text reader accepts, what it reads each text as, and the exact wording
 * and position of its errors. Most checks go through parse_json by way of two helpers that turn
 * either outcome into a string, so tables of literals can be compared directly. Several
 * expectations pass through to_json_text, so a change in how the writer formats or escapes can
 * fail these tests too. Canonical reading and skipping are driven on a TextReader directly; it is
 * a cursor that keeps its first error, so each input gets a fresh one. The tests share no state
 * and can run in any order.
 */
#include "json/read.h"

#include <cmath>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/write.h"

namespace vyr_core::json {
namespace {

// Success becomes the word "accepted", so a text wrongly let through shows up as a plain mismatch
// against the expected error.
std::string parse_error(std::string_view text) {
  auto v = parse_json(text);
  return v ? "accepted" : v.error().render();
}

// What a text reads as, written back compactly.
std::string reparsed(std::string_view text) {
  // A refused text yields its rendered error, never a dereferenced empty result, and the failing
  // comparison then shows the reason.
  auto v = parse_json(text);
  return v ? to_json_text(*v) : v.error().render();
}

// Both views are built from literals and end at the first zero byte, so a case holding a raw NUL
// would need an explicit length.
struct ErrorCase {
  std::string_view text;
  std::string_view error;
};

TEST(ReadJson, SyntaxErrorsNameTheFaultAndItsPosition) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[tru]", "expected ident at line 1 column 5"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1, })", "trailing comma at line 1 column 9"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"[1e]", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3(\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\x80\"", "invalid unicode code point at line 1 column 2"},      // overlong
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 3"},  // surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xe2\x82", "EOF while parsing a string at line 1 column 3"},
      // Lines count line feeds; columns count bytes, so "é" counts two.
      {"{\n  \"a\": 1,\n  x\n}", "key must be a string at line 3 column 3"},
      {"[\"\xc3\xa9\", x]", "expected value at line 1 column 8"},
      {"[1,\r\n2,\n", "EOF while parsing a value at line 3 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

// Each `{"k":` takes 5 bytes, so 127 of them end at byte 635 and the 128th brace is byte 636. That
// text is never closed, which also shows that the limit is reported on opening the level, before
// the missing end is noticed.
TEST(ReadJson, NestingStopsAtLevel128) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(parse_error(ok), "accepted");
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += R"({"k":)";
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
}

// An integer that fits neither 64-bit kind falls back to a double: 18446744073709551615 is the
// largest unsigned value, and one more is rounded. "-0" has to be a double because an integer zero
// would lose the sign. A fraction or exponent makes a double even when the value is whole, as in
// "1E2".
TEST(ReadJson, NumbersKeepTheirKind) {
  struct Case {
    std::string_view text;
    Kind kind;
    std::string_view written;
  };
  const Case cases[] = {
      {"0", Kind::kU64, "0"},
      {"-0", Kind::kDouble, "-0.0"},
      {"18446744073709551615", Kind::kU64, "18446744073709551615"},
      {"18446744073709551616", Kind::kDouble, "1.8446744073709552e+19"},
      {"-9223372036854775808", Kind::kI64, "-9223372036854775808"},
      {"-9223372036854775809", Kind::kDouble, "-9.223372036854776e+18"},
      {"1.0", Kind::kDouble, "1.0"},
      {"1E2", Kind::kDouble, "100.0"},
      {"-0.0", Kind::kDouble, "-0.0"},
      {"1e-400", Kind::kDouble, "0.0"},
      {"-1e-400", Kind::kDouble, "-0.0"},
      {"4.9e-324", Kind::kDouble, "5e-324"},
      {"0.1e1", Kind::kDouble, "1.0"},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.text);
    // Stops the test at a refused text, since the lines below dereference the result.
    ASSERT_TRUE(v) << c.text << ": " << v.error().render();
    EXPECT_EQ(v->kind(), c.kind) << c.text;
    EXPECT_EQ(to_json_text(*v), c.written) << c.text;
  }
}

TEST(ReadJson, StringsResolveEscapesAndKeepUtf8) {
  EXPECT_EQ(reparsed(R"("\u0041\/\b\f\n\r\t\"\\")"), R"("A/\b\f\n\r\t\"\\")");
  EXPECT_EQ(reparsed(R"("\ud83d\ude00 \u00e9")"), "\"\xf0\x9f\x98\x80 \xc3\xa9\"");
  EXPECT_EQ(reparsed("\"\xf4\x8f\xbf\xbf\""), "\"\xf4\x8f\xbf\xbf\"");
  EXPECT_EQ(reparsed(R"("\u0000")"), R"("\u0000")");
}

// Plain bytes are passed over several at a time: a byte that ends the run is found at every
// offset, by the value reader and by the canonical scan alike.
TEST(ReadJson, EveryStopByteInALongStringIsFound) {
  // An escape is canonical only if the writer would produce it: a line feed is written as \n, but
  // a slash is written bare, so \/ reads well and is still not canonical.
  const struct {
    std::string_view byte;
    std::string_view read_as;  // empty when refused
    bool canonical;
  } cases[] = {
      {"\x7f", "\x7f", true},         {"\\n", "\n", true}, {"\\/", "/", false},
      {"\xc3\xa9", "\xc3\xa9", true}, {"\xff", "", false}, {"\x1f", "", false},
  };
  for (const auto& c : cases) {
    // Offsets 0 to 17 carry the byte past the 8- and 16-byte marks, with at least three plain
    // bytes still after it.
    for (std::size_t at = 0; at < 18; ++at) {
      const std::string before(at, 'a'), after(20 - at, 'b');
      const std::string text = "\"" + before + std::string(c.byte) + after + "\"";
      auto v = parse_json(text);
      ASSERT_EQ(v.has_value(), !c.read_as.empty()) << c.byte << " at " << at;
      if (v) {
        EXPECT_EQ(v->as_string(), before + std::string(c.read_as) + after);
      } else if (c.byte == "\x1f") {
        // The opening quote is column 1 and `at` plain bytes follow, so the control byte is column
        // at + 2: column 2 when at is 0.
        EXPECT_EQ(v.error().render(),
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                  "column " +
                      std::to_string(at + 2));
      }
      // A second reader starts from the first byte again; it points into `text`, which must
      // outlive it.
      TextReader r(text);
      std::string_view kept;
      EXPECT_EQ(r.read_canonical(kept), c.canonical) << c.byte << " at " << at;
      if (c.canonical) {
        EXPECT_EQ(kept, text);
      }
    }
  }
}

// Canonical keys are ordered byte by byte as unsigned bytes, a prefix first, with no repeats.
TEST(ReadJson, CanonicalKeysAreOrderedByteByByte) {
  // The key "z" is 0x7a and "é" starts with 0xc3. Compared as signed chars, 0xc3 would be negative
  // and sort first, turning both of those verdicts round.
  const struct {
    std::string_view text;
    bool canonical;
  } objects[] = {
      {R"({"a":1,"ab":2})", true},        {R"({"ab":1,"a":2})", false},
      {"{\"z\":1,\"\xc3\xa9\":2}", true}, {"{\"\xc3\xa9\":1,\"z\":2}", false},
      {R"({"a":1,"a":2})", false},
  };
  for (const auto& c : objects) {
    TextReader r(c.text);
    std::string_view read;
    EXPECT_EQ(r.read_canonical(read), c.canonical) << c.text;
  }
}

TEST(ReadJson, ObjectsSortKeysAndKeepTheLastOfARepeatedKey) {
  EXPECT_EQ(reparsed(R"({"b":1,"a":{"d":1,"c":2}})"), R"({"a":{"c":2,"d":1},"b":1})");
  EXPECT_EQ(reparsed(R"({"k":1,"k":2})"), R"({"k":2})");
  EXPECT_EQ(reparsed(R"({"ab":1,"a":2,"":3,"b":4})"), R"({"":3,"a":2,"ab":1,"b":4})");
  // Byte order: a non-ASCII key sorts after every ASCII one.
  EXPECT_EQ(reparsed("{\"\xc3\xa9\":1,\"z\":2}"), "{\"z\":2,\"\xc3\xa9\":1}");
  std::string many = "{";
  // Counting down from 30 writes k10 to k0 first with the values 30 to 20, then k19 to k0 with 19
  // to 0. Eleven keys therefore repeat, and keeping the last makes every value equal its key's
  // number; keeping the first would give k10 the value 30.
  for (int i = 30; i >= 0; --i)
    many += "\"k" + std::to_string(i % 20) + "\":" + std::to_string(i) + ",";
  // Each member ends with a comma, so the final one is overwritten by the closing brace.
  many.back() = '}';
  EXPECT_EQ(
      reparsed(many),
      R"({"k0":0,"k1":1,"k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,)"
      R"("k17":17,"k18":18,"k19":19,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9})");
}

// Buffered content keeps both "k" members, and find returns the first, 1. Converting it to a value
// sorts the keys and keeps the last, 2, as reading the text straight into a value does.
TEST(ReadJson, ContentKeepsEveryMemberInOrder) {
  auto c = parse_json_content(R"({"k":1,"b":[{"y":1,"x":2}],"k":2})");
  ASSERT_TRUE(c);
  const auto& m = c->members();
  // Guards the indexing below.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].first, "k");
  EXPECT_EQ(m[1].first, "b");
  EXPECT_EQ(m[2].first, "k");
  EXPECT_EQ(m[1].second.as_array()[0].members()[0].first, "y");
  EXPECT_EQ(c->find("k")->as_u64(), 1u);
  EXPECT_EQ(to_json_text(content_to_value(*c)), R"({"b":[{"x":2,"y":1}],"k":2})");
}

// The depth is far beyond the 127 levels allowed to values that are read. finish() then proves
// that the skip consumed the whole text. In the malformed text the closing brace, byte 10, stands
// where a value is due.
TEST(ReadJson, SkippedValuesHaveNoDepthLimitButMustBeWellFormed) {
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  TextReader r(deep);
  EXPECT_TRUE(r.skip_value());
  EXPECT_TRUE(r.finish());
  TextReader bad("[[1,{\"a\":}]]");
  EXPECT_FALSE(bad.skip_value());
  EXPECT_EQ(bad.error().render(), "expected value at line 1 column 10");
}

// Form feed and vertical tab count as space for C's isspace but not here, and a leading byte order
// mark is refused at its first byte.
TEST(ReadJson, WhiteSpaceIsOnlyTheFourJsonBytes) {
  EXPECT_EQ(parse_error(" \t\r\n1 \t\r\n"), "accepted");
  EXPECT_EQ(parse_error("\f1"), "expected value at line 1 column 1");
  EXPECT_EQ(parse_error("\xef\xbb\xbf{}"), "expected value at line 1 column 1");
  EXPECT_EQ(parse_error("1\v"), "trailing characters at line 1 column 2");
}

}  // namespace
}  // namespace vyr_core::json

namespace vyr_core::json {
namespace {

TEST(Utf8, ValidWhenStringsWouldBe) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  // Each case is also wrapped in quotes and parsed, so none may hold a quotation mark, a backslash
  // or a control byte: these are valid UTF-8 but would change or break the JSON string.
  const Case cases[] = {
      {"", true},
      {"plain ASCII", true},
      {"B\xC3\xBCro \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xC3", false},              // cut short
      {"a\xE2\x82", false},
      {"\x80", false},
      {"\xFF", false},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the malformed bytes, which keeps the failure message readable.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    // The same verdict as a JSON string holding the bytes.
    EXPECT_EQ(parse_json("\"" + std::string(c.bytes) + "\"").has_value(), c.valid);
  }
}

}  // namespace
}  // namespace vyr_core::json
