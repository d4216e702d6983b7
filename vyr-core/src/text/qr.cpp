#include "text/qr.h"

#include <algorithm>
#include <iterator>
#include <memory>

#include <fmt/format.h>

#include <qrencode.h>

namespace vyr_core {
namespace {

constexpr std::size_t kQuietZone = 4;

struct QrCodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::optional<QrMatrix> qr_encode_text(std::string_view text) {
  // The encoder takes a C string; an embedded NUL would silently shorten the payload.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string copy(text);
  std::unique_ptr<QRcode, QrCodeFree> code(
      QRcode_encodeString(copy.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code) return std::nullopt;
  QrMatrix m;
  m.size = static_cast<std::size_t>(code->width);
  m.dark.resize(m.size * m.size);
  for (std::size_t i = 0; i < m.dark.size(); ++i) m.dark[i] = (code->data[i] & 1) != 0;
  return m;
}

// Black on white from the 256-colour palette, whose entries 16 and 231 terminal themes
// leave as they are, unlike the 16 basic colours they recolour.
constexpr std::string_view kBlackOnWhite = "\x1b[38;5;16;48;5;231m";
constexpr std::string_view kDefaultColours = "\x1b[0m";

std::string qr_half_block_text(const QrMatrix& matrix) {
  const std::size_t side = matrix.size + 2 * kQuietZone;
  auto dark = [&](std::size_t x, std::size_t y) {
    if (y >= side) return false;  // the padding row under an odd last row
    if (x < kQuietZone || y < kQuietZone) return false;
    const std::size_t mx = x - kQuietZone, my = y - kQuietZone;
    if (mx >= matrix.size || my >= matrix.size) return false;
    return matrix.at(mx, my);
  };
  std::string out;
  for (std::size_t y = 0; y < side; y += 2) {
    if (y > 0) out += '\n';
    out += kBlackOnWhite;
    for (std::size_t x = 0; x < side; ++x) {
      const bool upper = dark(x, y), lower = dark(x, y + 1);
      if (upper && lower) {
        out += "\u2588";
      } else if (upper) {
        out += "\u2580";
      } else if (lower) {
        out += "\u2584";
      } else {
        out += ' ';
      }
    }
    // Reset before the line feed: a terminal paints the rest of a line in the colours in
    // force when it ends.
    out += kDefaultColours;
  }
  return out;
}

std::string pairing_qr_svg(std::string_view text) {
  auto matrix = qr_encode_text(text);
  if (!matrix) return {};
  const std::size_t side_modules = matrix->size + 2 * kQuietZone;
  const std::size_t module_px = std::max<std::size_t>(1, (256 + side_modules - 1) / side_modules);
  const std::size_t side_px = side_modules * module_px;
  std::string out = fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="{0}" height="{0}" viewBox="0 0 {0} {0}")"
      R"( shape-rendering="crispEdges"><rect width="{0}" height="{0}" fill="#fff"/>)"
      R"(<path fill="#000" d=")",
      side_px);
  // One rectangle per horizontal run of dark modules keeps the markup small.
  for (std::size_t y = 0; y < matrix->size; ++y) {
    std::size_t x = 0;
    while (x < matrix->size) {
      if (!matrix->at(x, y)) {
        ++x;
        continue;
      }
      std::size_t run = 1;
      while (x + run < matrix->size && matrix->at(x + run, y)) ++run;
      fmt::format_to(std::back_inserter(out), "M{} {}h{}v{}h-{}z", (x + kQuietZone) * module_px,
                     (y + kQuietZone) * module_px, run * module_px, module_px, run * module_px);
      x += run;
    }
  }
  out += "\"/></svg>";
  return out;
}

}  // namespace vyr_core
