/*
 * Matches white space on raw UTF-8 bytes, without a general decoder; is_blank strips one match at
 * a time.
 */
#include "text.h"

namespace vyr_core {

std::size_t white_space_length(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  unsigned cp = 0;
  // Other lead bytes leave cp at 0, which matches nothing. E2 80 83 gives 0x2003, a space.
  if (c == 0xE1 || c == 0xE2 || c == 0xE3) {
    cp = (static_cast<unsigned>(c & 0x0F) << 12) | (static_cast<unsigned>(b(1) & 0x3F) << 6) |
         static_cast<unsigned>(b(2) & 0x3F);
  }
  bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
               cp == 0x202F || cp == 0x205F || cp == 0x3000;
  // The masks dropped the top bits, so without this check E2 00 03 would also pass as 0x2003.
  return space && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80 ? 3 : 0;
}

bool is_blank(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = white_space_length(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

}  // namespace vyr_core
