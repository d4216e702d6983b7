#include "text/qr.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "os/files.h"
#include "os/process_capture.h"
#include "temp_dir.h"
#include "terminal_picture.h"

namespace vyr_core {
namespace {

TEST(Qr, SmallestVersionAtLevelM) {
  // Version 1 at level M holds 14 bytes, version 2 holds 26; 2331 is the most of version 40.
  for (auto [length, side] :
       {std::pair<std::size_t, std::size_t>{14, 21}, {15, 25}, {26, 25}, {27, 29}, {2331, 177}}) {
    auto m = qr_encode_text(std::string(length, '~'));
    ASSERT_TRUE(m) << length;
    EXPECT_EQ(m->size, side) << length;
    EXPECT_EQ(m->dark.size(), side * side);
  }
  EXPECT_FALSE(qr_encode_text(std::string(2332, '~')));
  EXPECT_FALSE(qr_encode_text(std::string("a\0b", 3)));
}

TEST(Qr, HalfBlocksDrawDarkAsBlackInkOnWhiteTwoRowsALine) {
  // A 3x3 matrix: dark on the diagonal only. With the quiet zone the side is 11 modules,
  // so 6 lines, the last pairing row 10 with a light padding row.
  QrMatrix m{3, {true, false, false, false, true, false, false, false, true}};
  const std::string ink = "\x1b[38;5;16;48;5;231m", reset = "\x1b[0m";
  const std::string blank(11, ' ');
  const std::string expected = ink + blank + reset + "\n" + ink + blank + reset + "\n" +
                               // rows 4 and 5: (4,4) dark upper; (5,5) dark lower
                               ink + "    \u2580\u2584     " + reset + "\n" +
                               // rows 6 and 7: (6,6) dark upper
                               ink + "      \u2580    " + reset + "\n" + ink + blank + reset +
                               "\n" + ink + blank + reset;
  EXPECT_EQ(qr_half_block_text(m), expected);
}

std::string decoded(const std::filesystem::path& picture) {
  auto run = process::run_captured_blocking(
      {.program = "zbarimg", .args = {"--raw", "-q", picture.string()}}, std::chrono::seconds(30));
  if (!run || !*run || !(**run).exit.success()) return "(not decoded)";
  return (**run).out;
}

const std::string kPayload =
    R"({"v":1,"deviceId":"6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9","name":"Desk \"A\"",)"
    R"("host":"192.168.1.20","port":8765,)"
    R"("secret":"q8Yc1J0o6rXyVb3k2mZ0u9PpLwQeTtRsAaBbCcDdEeE=","pearPublicKey":")" +
    std::string(64, 'c') + "\"}";

// The terminal drawing as a camera sees it on a terminal with a light and with a dark
// background: the same code either way.
TEST(Qr, TerminalTextScansOnALightAndADarkTerminal) {
  auto m = qr_encode_text(kPayload);
  ASSERT_TRUE(m);
  const std::string text = qr_half_block_text(*m);
  testing::TempDir dir;
  for (auto background :
       {testing::TerminalBackground::kLight, testing::TerminalBackground::kDark}) {
    const auto picture =
        dir / (background == testing::TerminalBackground::kLight ? "light.pgm" : "dark.pgm");
    testing::write_terminal_picture(text, background, picture);
    EXPECT_EQ(decoded(picture), kPayload + "\n") << picture;
  }
}

std::string attribute(const std::string& svg, const std::string& name) {
  auto at = svg.find(" " + name + "=\"");
  if (at == std::string::npos) return {};
  at += name.size() + 3;
  return svg.substr(at, svg.find('"', at) - at);
}

TEST(QrSvg, ModuleSizeMakesAtLeast256Pixels) {
  struct Case {
    std::size_t length;
    std::string side_px;     // (modules + 8) * ceil(256 / (modules + 8))
    std::string first_rect;  // the finder pattern's top row, after the quiet zone
  };
  const Case cases[] = {
      {2, "261", "M36 36h63v9h-63z"},   // version 1: 21 modules, 9 px each
      {15, "264", "M32 32h56v8h-56z"},  // version 2: 25 modules, 8 px
      {2331, "370", "M8 8h14v2h-14z"},  // version 40: 177 modules, 2 px
  };
  for (const auto& c : cases) {
    const std::string svg = pairing_qr_svg(std::string(c.length, '~'));
    EXPECT_EQ(attribute(svg, "width"), c.side_px) << c.length;
    EXPECT_EQ(attribute(svg, "height"), c.side_px) << c.length;
    EXPECT_NE(
        svg.find("<rect width=\"" + c.side_px + "\" height=\"" + c.side_px + "\" fill=\"#fff\"/>"),
        std::string::npos)
        << c.length;
    EXPECT_NE(svg.find("<path fill=\"#000\" d=\"" + c.first_rect), std::string::npos) << c.length;
  }
  EXPECT_EQ(pairing_qr_svg(std::string(2332, '~')), "");
  EXPECT_EQ(pairing_qr_svg(std::string(3000, 'x')), "");
}

// The picture as a phone's camera would read it: rasterised, then decoded.
TEST(QrSvg, RasterisedPictureDecodesToTheText) {
  testing::TempDir dir;
  ASSERT_TRUE(files::write_file_all(dir / "qr.svg", pairing_qr_svg(kPayload)));
  const std::string svg_path = (dir / "qr.svg").string(), png_path = (dir / "qr.png").string();
  auto png = process::run_captured_blocking(
      {.program = "rsvg-convert", .args = {"-o", png_path, svg_path}}, std::chrono::seconds(30));
  ASSERT_TRUE(png && *png && (**png).exit.success()) << (png && *png ? (**png).err : "");
  EXPECT_EQ(decoded(png_path), kPayload + "\n");
}

}  // namespace
}  // namespace vyr_core
