/*
 * Tests UTF-8 text in place, without copying it. Validation skips ASCII in eight-byte words, then
 * judges each multi-byte sequence by the ranges its lead byte allows. The blank check asks again
 * and again for the white space at the front and stops at the first other character, malformed
 * bytes included.
 */
#include "unicode.h"

#include <cstdint>
#include <cstring>

namespace vyr_core {

bool utf8_is_valid(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* end = p + bytes.size();
  while (p < end) {
    // Log lines are mostly ASCII: take eight bytes at a time while no high bit is set.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      p += 8;
    }
    // The word loop can consume exactly the remaining bytes, and reading *p would then run past
    // the end.
    if (p == end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
    // With lead ED the second byte may reach only 9F, so ED 9F BF (U+D7FF) passes while ED A0 80
    // (U+D800) fails.
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) low = 0xA0;   // overlong
      if (c == 0xED) high = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) low = 0x90;   // overlong
      if (c == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < n) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += n;
  }
  return true;
}

std::size_t unicode_white_space_length(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  unsigned cp = 0;
  // E3 80 80 gives 0x3000; other leads leave cp at 0, which matches no space below.
  if (c == 0xE1 || c == 0xE2 || c == 0xE3) {
    cp = (static_cast<unsigned>(c & 0x0F) << 12) | (static_cast<unsigned>(b(1) & 0x3F) << 6) |
         static_cast<unsigned>(b(2) & 0x3F);
  }
  bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
               cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80 ? 3 : 0;
}

bool text_is_blank(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = unicode_white_space_length(s);
    if (n == 0) return false;
    // n is at least 1 here, so the view shrinks each round and the loop ends.
    s.remove_prefix(n);
  }
  return true;
}

}  // namespace vyr_core
