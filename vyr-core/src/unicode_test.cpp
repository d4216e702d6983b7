#include "unicode.h"

#include <string>

#include <gtest/gtest.h>

namespace vyr_core {
namespace {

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
  EXPECT_TRUE(text_is_blank(""));
  EXPECT_TRUE(text_is_blank(" \t\r\n\v\f"));
  EXPECT_TRUE(text_is_blank("\xc2\xa0\xe2\x80\x83\xe3\x80\x80"));  // NBSP, em space, ideographic
  EXPECT_FALSE(text_is_blank(" x "));
  EXPECT_FALSE(text_is_blank("\xe2\x80\x8b"));  // zero width space is not white space
}

}  // namespace
}  // namespace vyr_core
