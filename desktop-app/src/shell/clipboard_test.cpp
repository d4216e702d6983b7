/*
 * Covers the size check for clipboard pictures and the fake clipboard that other tests can rely
 * on. The fake keeps the last text and picture written, and can be switched into a failing state
 * and back without losing them.
 */
#include <gtest/gtest.h>

#include "harness.h"
#include "shell/shell.h"

namespace vyr_desktop {
namespace {

TEST(ClipboardImage, SizeMustMatchThePixels) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    std::size_t bytes;
    bool ok;
  };
  // A picture needs four bytes per pixel, so 2 by 3 takes exactly 24. In the last two rows the
  // byte or pixel count reaches 2^32, which is 0 in 32 bits and would match the 0 bytes given.
  const std::vector<Case> cases = {
      {2, 3, 24, true},
      {1, 1, 4, true},
      {2, 3, 23, false},
      {2, 3, 25, false},
      {0, 3, 0, false},
      {3, 0, 0, false},
      // Sizes whose product wraps around must not pass as small pictures.
      {0x4000'0000u, 4, 0, false},
      {0x1'0000u, 0x1'0000u, 0, false},
  };
  for (const auto& c : cases) {
    // The check returns an error when it refuses, so an empty result means the size is accepted.
    EXPECT_EQ(!vyr_shell::check_rgba_image(c.width, c.height, c.bytes).has_value(), c.ok)
        << c.width << "x" << c.height << " with " << c.bytes << " bytes";
  }
}

TEST(FakeShellClipboard, KeepsTheLastWritesAndFailsWhenTold) {
  testing::FakeShell shell;
  EXPECT_EQ(shell.clipboard_read_text(), "");
  EXPECT_EQ(shell.clipboard_write_text("first"), std::nullopt);
  EXPECT_EQ(shell.clipboard_write_text("second"), std::nullopt);
  EXPECT_EQ(shell.clipboard_read_text(), "second");
  std::vector<std::uint8_t> pixel = {1, 2, 3, 255};
  EXPECT_EQ(shell.clipboard_write_image(1, 1, pixel), std::nullopt);
  // Two pixels need 8 bytes and only 4 are given; the refused write leaves the earlier picture in
  // place.
  EXPECT_TRUE(shell.clipboard_write_image(2, 1, pixel).has_value());
  EXPECT_EQ(shell.clipboard_image(), (testing::ClipboardImage{1, 1, pixel}));

  shell.fail_clipboard("no clipboard here");
  EXPECT_EQ(shell.clipboard_write_text("third"), "no clipboard here");
  EXPECT_EQ(shell.clipboard_write_image(1, 1, pixel), "no clipboard here");
  EXPECT_EQ(shell.clipboard_read_text(), std::unexpected(std::string("no clipboard here")));
  // clipboard_text() shows the stored text even while reads fail, which proves that "third" was
  // not kept.
  EXPECT_EQ(shell.clipboard_text(), "second");
  shell.fail_clipboard(std::nullopt);
  EXPECT_EQ(shell.clipboard_read_text(), "second");
}

}  // namespace
}  // namespace vyr_desktop
