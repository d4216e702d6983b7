#pragma once
// What a terminal shows of text drawn with half blocks and colours: a grey picture (PGM)
// of its cells, for a decoder to read as a camera would. The terminal's own colours are
// given, light or dark; the text's SGR colours (the 256-colour palette's greys and its
// resets) override them. Each cell is two pixels tall, so a half block is one square
// pixel; a margin of blank cells in the terminal's own background lies around the text.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vyr_core::testing {

enum class TerminalBackground { kLight, kDark };

namespace terminal_picture_detail {

// The grey of a 256-colour palette entry: the colour cube (16-231) and the grey ramp.
inline std::uint8_t palette_grey(int n) {
  if (n >= 232 && n <= 255) return static_cast<std::uint8_t>(8 + 10 * (n - 232));
  if (n < 16 || n > 231) throw std::invalid_argument("palette colour outside the cube");
  const int i = n - 16, r = i / 36, g = i / 6 % 6, b = i % 6;
  if (r != g || g != b) throw std::invalid_argument("palette colour not grey");
  return static_cast<std::uint8_t>(r == 0 ? 0 : 55 + 40 * r);
}

}  // namespace terminal_picture_detail

inline void write_terminal_picture(std::string_view text, TerminalBackground background,
                                   const std::filesystem::path& to, int scale = 4,
                                   std::size_t margin = 4) {
  using terminal_picture_detail::palette_grey;
  const std::uint8_t own_fg = background == TerminalBackground::kLight ? 0 : 255;
  const std::uint8_t own_bg = background == TerminalBackground::kLight ? 255 : 0;
  std::vector<std::vector<std::uint8_t>> rows;  // pixel rows, two per line
  std::uint8_t fg = own_fg, bg = own_bg;
  std::size_t width = 0;
  std::vector<std::uint8_t> upper, lower;
  auto end_line = [&] {
    width = std::max(width, upper.size());
    rows.push_back(std::move(upper));
    rows.push_back(std::move(lower));
    upper.clear();
    lower.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\n') {
      end_line();
      ++i;
    } else if (text.substr(i, 2) == "\x1b[") {
      const std::size_t m = text.find('m', i);
      if (m == std::string_view::npos) throw std::invalid_argument("unterminated SGR");
      std::vector<int> params;
      for (std::size_t p = i + 2; p <= m;) {
        std::size_t q = text.find_first_of(";m", p);
        params.push_back(q == p ? 0 : std::stoi(std::string(text.substr(p, q - p))));
        p = q + 1;
      }
      for (std::size_t k = 0; k < params.size(); ++k) {
        if (params[k] == 0) {
          fg = own_fg, bg = own_bg;
        } else if ((params[k] == 38 || params[k] == 48) && k + 2 < params.size() &&
                   params[k + 1] == 5) {
          (params[k] == 38 ? fg : bg) = palette_grey(params[k + 2]);
          k += 2;
        } else {
          throw std::invalid_argument("SGR parameter not drawn");
        }
      }
      i = m + 1;
    } else if (text[i] == ' ') {
      upper.push_back(bg), lower.push_back(bg), ++i;
    } else {
      const std::string_view ch = text.substr(i, 3);
      i += 3;
      const bool top = ch == "\u2588" || ch == "\u2580", bottom = ch == "\u2588" || ch == "\u2584";
      if (ch != "\u2588" && ch != "\u2580" && ch != "\u2584")
        throw std::invalid_argument("cell not drawn");
      upper.push_back(top ? fg : bg);
      lower.push_back(bottom ? fg : bg);
    }
  }
  end_line();
  const std::size_t w = (width + 2 * margin) * scale, h = (rows.size() + 4 * margin) * scale;
  std::ofstream f(to, std::ios::binary);
  f << "P5\n" << w << " " << h << "\n255\n";
  auto put_row = [&](const std::vector<std::uint8_t>* row) {
    for (int sy = 0; sy < scale; ++sy)
      for (std::size_t x = 0; x < width + 2 * margin; ++x) {
        // Cells past a line's end show the terminal's own background.
        const std::size_t cx = x - margin;
        const std::uint8_t v = row && x >= margin && cx < row->size() ? (*row)[cx] : own_bg;
        for (int sx = 0; sx < scale; ++sx) f.put(static_cast<char>(v));
      }
  };
  for (std::size_t y = 0; y < 2 * margin; ++y) put_row(nullptr);
  for (const auto& row : rows) put_row(&row);
  for (std::size_t y = 0; y < 2 * margin; ++y) put_row(nullptr);
}

}  // namespace vyr_core::testing
