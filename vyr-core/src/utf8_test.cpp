#include "utf8.h"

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

}  // namespace
}  // namespace vyr_core
