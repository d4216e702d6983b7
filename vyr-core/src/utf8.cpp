/*
 * Trims and cuts text by walking it from the front, one decoded code point at a time. The decoder
 * reports length 1 for malformed bytes, so each step moves forward. Results are views, so the
 * caller must keep the underlying bytes alive.
 */
#include "utf8.h"

#include <cstdint>

namespace vyr_core {
namespace {

struct CodePoint {
  std::uint32_t value = 0;  // meaningless when the sequence is malformed
  std::size_t length = 1;
  bool valid = false;
};

CodePoint decode_at(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = lead > 0xF4 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  // Refusing a length that runs past the end keeps the loop below inside the view.
  if (length == 0 || i + length > s.size()) return {};
  std::uint32_t cp = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms are malformed: an overlong space is not white space.
  constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // E0 80 A0 decodes to 0x20, below the 0x800 that three bytes require, so it is refused.
  if (cp < kSmallest[length]) return {};
  return {cp, length, true};
}

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    CodePoint c = decode_at(s, i);
    if (!c.valid || !is_white_space(c.value)) {
      if (begin == s.size()) begin = i;
      end = i + c.length;
    }
    i += c.length;
  }
  // Text of white space alone leaves begin at s.size() and end at 0, which gives an empty view.
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

std::string_view utf8_prefix(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (; i < s.size() && n > 0; --n) i += decode_at(s, i).length;
  return s.substr(0, i);
}

}  // namespace vyr_core
