#include "qr.h"

#include <gtest/gtest.h>

namespace vyr_core {
namespace {

TEST(Qr, SmallestVersionAtLevelM) {
  // Version 1 at level M holds 14 bytes, version 2 holds 26; 2331 is the most of version 40.
  for (auto [length, side] : {std::pair<std::size_t, std::size_t>{14, 21}, {15, 25}, {26, 25},
                              {27, 29}, {2331, 177}}) {
    auto m = qr_encode_text(std::string(length, '~'));
    ASSERT_TRUE(m) << length;
    EXPECT_EQ(m->size, side) << length;
    EXPECT_EQ(m->dark.size(), side * side);
  }
  EXPECT_FALSE(qr_encode_text(std::string(2332, '~')));
  EXPECT_FALSE(qr_encode_text(std::string("a\0b", 3)));
}

TEST(Qr, HalfBlocksDrawLightAsBlocksTwoRowsALine) {
  // A 3x3 matrix: dark on the diagonal only. With the quiet zone the side is 11 modules,
  // so 6 lines, the last pairing row 10 with a dark padding row.
  QrMatrix m{3, {true, false, false, false, true, false, false, false, true}};
  const std::string full = "\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588";
  const std::string text = qr_half_block_text(m);
  const std::string expected = full + "\n" + full + "\n" +
                               // rows 4 and 5: (4,4) dark upper; (5,5) dark lower
                               "\u2588\u2588\u2588\u2588\u2584\u2580\u2588\u2588\u2588\u2588\u2588\n" +
                               // rows 6 and 7: (6,6) dark upper
                               "\u2588\u2588\u2588\u2588\u2588\u2588\u2584\u2588\u2588\u2588\u2588\n" +
                               full + "\n" +
                               // row 10 with the dark padding row
                               "\u2580\u2580\u2580\u2580\u2580\u2580\u2580\u2580\u2580\u2580\u2580";
  EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace vyr_core
