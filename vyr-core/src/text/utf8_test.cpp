#include "text/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace vyr_core {
namespace {

TEST(Utf8, TrimKeepsInnerTextAndMalformedBytes) {
  struct Case {
    std::string_view text, trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t a b \r\n", "a b"},
      {"\xe2\x80\x80x\xe2\x80\x8a", "x"},  // U+2000 and U+200A
      {"\xe1\x9a\x80x\xe2\x81\x9f", "x"},  // U+1680 and U+205F
      // Malformed bytes are never white space: a lone continuation byte, a cut sequence,
      // an overlong space.
      {" \x80 ", "\x80"},
      {" \xe3\x80", "\xe3\x80"},
      {"\xc0\xa0", "\xc0\xa0"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

TEST(Utf8, PrefixCountsCodePoints) {
  EXPECT_EQ(utf8_prefix("abc", 2), "ab");
  EXPECT_EQ(utf8_prefix("abc", 5), "abc");
  EXPECT_EQ(utf8_prefix("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z", 3),
            "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(utf8_prefix("\xff\xfe"
                        "a",
                        2),
            "\xff\xfe");
  EXPECT_EQ(utf8_prefix("\xe2\x82", 1), "\xe2");
  EXPECT_EQ(utf8_prefix("x", 0), "");
}

TEST(Utf8IsValid, AcceptsWellFormedTextOnly) {
  const std::string ascii(40, 'a');
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {ascii, true},
      {ascii + "\xc3\xa9" + ascii, true},  // é
      {"\xe2\x82\xac", true},              // €
      {"\xf0\x9f\x98\x80", true},          // U+1F600
      {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF
      {"\xc0\x80", false},                 // overlong
      {"\xe0\x80\x80", false},             // overlong
      {"\xf0\x80\x80\x80", false},         // overlong
      {"\xed\xa0\x80", false},             // surrogate
      {"\xf4\x90\x80\x80", false},         // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {ascii + "\x80", false},      // stray continuation
      {ascii + "\xe2\x82", false},  // cut at the end
      {"\xc3\x28", false},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_is_valid(c.bytes), c.valid) << c.bytes;
}

TEST(TextIsBlank, OnlyUnicodeWhiteSpace) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\r\n\v\f"));
  EXPECT_TRUE(is_blank("\xc2\xa0\xe2\x80\x83\xe3\x80\x80"));  // NBSP, em space, ideographic
  EXPECT_FALSE(is_blank(" x "));
  EXPECT_FALSE(is_blank("\xe2\x80\x8b"));  // zero width space is not white space
}

}  // namespace
}  // namespace vyr_core
