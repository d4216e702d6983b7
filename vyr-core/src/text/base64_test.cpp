/*
 * Checks the base64 encoder and strict decoder against each other and against fixed texts,
 * including the exact wording and offset of each decoding error. The inputs are sized to reach
 * both the multi-byte loops and the slower tails that finish a text.
 */
#include "text/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace vyr_core {
namespace {

TEST(Base64, EncodesTheRfcVectorsWithPadding) {
  // Six bytes at most, so these stay out of the encoder's eight-byte loads; the round trip below
  // reaches them.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, text] : cases) {
    EXPECT_EQ(base64_encode(as_bytes(plain)), text);
    auto back = base64_decode(text);
    ASSERT_TRUE(back) << text << ": " << back.error().render();
    EXPECT_EQ(as_chars(*back), plain);
  }
}

TEST(Base64, EveryByteValueAndLengthRoundTrips) {
  Bytes bytes;
  for (int len = 0; len < 300; ++len) {
    auto text = base64_encode(bytes);
    EXPECT_EQ(text.size(), base64_encoded_size(bytes.size()));
    auto back = base64_decode(text);
    ASSERT_TRUE(back) << back.error().render();
    EXPECT_EQ(*back, bytes);
    // Appended after the checks, so the first pass covers the empty input. 37 is odd, so 256
    // successive steps modulo 256 produce every byte value once.
    bytes.push_back(static_cast<std::uint8_t>(len * 37 + 11));
  }
}

TEST(Base64, AppendKeepsWhatTheBufferHeld) {
  std::string out = "data:";
  base64_encode_append(as_bytes("foob"), out);
  EXPECT_EQ(out, "data:Zm9vYg==");
}

TEST(Base64, RefusesEveryNonCanonicalText) {
  // The length is checked before any symbol, so "Zg===" reports its length, not its padding. In
  // "Zh==" the h is 33, binary 100001, whose low four bits are not zero.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zg", "length 2 is not a multiple of 4"},
      {"Zg=", "length 3 is not a multiple of 4"},
      {"Zm9vYg", "length 6 is not a multiple of 4"},
      {"Zm9v====", "invalid padding at offset 4"},
      {"Zg===", "length 5 is not a multiple of 4"},
      {"Z===", "invalid padding at offset 1"},
      {"====", "invalid padding at offset 0"},
      {"Zg==Zm8=", "invalid padding at offset 2"},
      {"Zm=v", "invalid padding at offset 2"},
      {"Zh==", "non-zero trailing bits at offset 1"},
      {"Zm9=", "non-zero trailing bits at offset 2"},
      {"Zm9 ", "invalid character 0x20 at offset 3"},
      {"Zm\n9v", "length 5 is not a multiple of 4"},
      {"Zm9\n", "invalid character 0x0a at offset 3"},
      {"-w==", "invalid character '-' at offset 0"},
      {"_w==", "invalid character '_' at offset 0"},
      {std::string_view("Zm\0v", 4), "invalid character 0x00 at offset 2"},
      {"Zm\xffv", "invalid character 0xff at offset 2"},
      // Long texts, where whole quads are decoded several at a time.
      {"Zm9vYmFyZm9v=mFyZm9vYmFy", "invalid padding at offset 12"},
      {"Zm9vYmFyZm9vYm\x01yZm9vYmFy", "invalid character 0x01 at offset 14"},
      {"Zm9vYmFyZm9vYmFyZm9vYm-y", "invalid character '-' at offset 22"},
  };
  // The 24-character texts decode in pairs of quads up to offset 16, then quad by quad for lack of
  // output room. Offsets 12 and 14 thus test the paired loop, and 22 the single one.
  for (auto [text, error] : cases) {
    auto r = base64_decode(text);
    ASSERT_FALSE(r) << "accepted " << text;
    EXPECT_EQ(r.error().render(), error) << text;
  }
}

TEST(Base64, DecodesIntoACallersBuffer) {
  // Sized by the upper bound, 8 / 4 * 3 = 6, though padding leaves only 4 bytes decoded.
  std::uint8_t out[6] = {};
  auto n = base64_decode_to("Zm9vYg==", out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(as_chars(ByteView(out, *n)), "foob");
}

TEST(Base64, DecodesInPlace) {
  Bytes bytes;
  for (int len = 0; len < 100; ++len) {
    std::string text = base64_encode(bytes);
    // Input and output share their first byte. This works because each step reads its symbols
    // before storing, and the output never overtakes the input: a paired step reads 8 characters
    // and writes at most 7 bytes.
    auto n = base64_decode_to(text, std::span(reinterpret_cast<std::uint8_t*>(text.data()),
                                              base64_decoded_size_max(text.size())));
    ASSERT_TRUE(n) << n.error().render();
    // Only the first *n characters are decoded bytes; what follows is left over from the encoded
    // text.
    EXPECT_EQ(as_chars(ByteView(bytes)), std::string_view(text).substr(0, *n)) << len;
    bytes.push_back(static_cast<std::uint8_t>(len * 37 + 11));
  }
}

}  // namespace
}  // namespace vyr_core
