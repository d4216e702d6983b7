#pragma once
// QR codes of pairing texts: the module matrix, and its drawing as terminal text or SVG.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr_core {

// A square of modules, row by row, true for dark; no quiet zone.
struct QrMatrix {
  std::size_t size = 0;  // modules per side
  std::vector<bool> dark;
  bool at(std::size_t x, std::size_t y) const { return dark[y * size + x]; }
};

// The text's bytes at error-correction level M in the smallest version that holds them;
// none when no version can (or the text holds a NUL byte).
std::optional<QrMatrix> qr_encode_text(std::string_view text);

// The matrix as terminal text that scans whatever the terminal's own colours: a quiet zone
// of 4 modules, one module a column, two module rows a line (the upper in the upper half
// of the cell). Each line sets black on white (SGR 38;5;16 and 48;5;231), draws dark
// modules as black ink, "█" both dark, "▀" upper dark, "▄" lower dark, " " both light, and
// ends with SGR 0; an odd last row is paired with a light row. Lines are joined by line
// feeds, none after the last.
std::string qr_half_block_text(const QrMatrix& matrix);

// The text's QR code as an SVG document: dark modules "#000" on "#fff", a quiet zone of 4
// modules, square modules of ceil(256 / (n + 8)) pixels (n modules a side), so the picture
// is the smallest multiple of n + 8 pixels that is at least 256 a side. The empty text when
// no QR version holds the text.
std::string pairing_qr_svg(std::string_view text);

}  // namespace vyr_core
