/*
 * Walks UTF-8 by hand to trim, cut, validate and repair text. Trimming, cutting and repair share
 * one decoder whose length is at least 1, so their loops end on any input. That decoder lets
 * surrogates through, so the validator uses its own byte ranges and the repair adds a range test.
 * The blank check peels white space off the front without the decoder. Non-empty views returned
 * here point into the caller's bytes and must not outlive them.
 */
#include "text/utf8.h"

#include <cstdint>
#include <cstring>

namespace vyr_core {
namespace {

struct CodePoint {
  std::uint32_t value = 0;  // meaningless when the sequence is malformed
  std::size_t length = 1;
  bool valid = false;
};

// Needs i < s.size(). A failed check returns the defaults, so the caller can step over one byte
// and decode again from the next.
CodePoint decode_at(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = lead > 0xF4 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || i + length > s.size()) return {};
  // The mask keeps the payload bits of the lead: for length 3 it is 0x0F, so E2 82 AC starts as 2,
  // becomes 0x82 and ends as 0x20AC.
  std::uint32_t cp = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms are malformed: an overlong space is not white space.
  constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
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
  // begin == s.size() means nothing to keep was found yet, while end moves past each kept
  // character: " a b " gives begin 1 and end 4.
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
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

std::string_view utf8_prefix(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (; i < s.size() && n > 0; --n) i += decode_at(s, i).length;
  return s.substr(0, i);
}

bool utf8_is_valid(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* end = p + bytes.size();
  while (p < end) {
    // Log lines are mostly ASCII: take eight bytes at a time while no high bit is set.
    while (end - p >= 8) {
      std::uint64_t word;
      // memcpy reads the word without needing alignment, and the mask covers the top bit of all
      // eight bytes, so byte order does not matter.
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      p += 8;
    }
    if (p == end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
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
      // Continuation bytes 80 to BF cannot lead, C0 and C1 could only start overlong forms, and F5
      // upwards lies above U+10FFFF.
      return false;
    }
    // Must come before p[1] is read; it also rejects a sequence cut at the end.
    if (static_cast<std::size_t>(end - p) < n) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += n;
  }
  return true;
}

std::size_t white_space_length(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  unsigned cp = 0;
  if (c == 0xE1 || c == 0xE2 || c == 0xE3) {
    cp = (static_cast<unsigned>(c & 0x0F) << 12) | (static_cast<unsigned>(b(1) & 0x3F) << 6) |
         static_cast<unsigned>(b(2) & 0x3F);
  }
  bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
               cp == 0x202F || cp == 0x205F || cp == 0x3000;
  // Masking dropped the top two bits of both trailing bytes, so they are tested here: E2 00 00
  // would otherwise pass as U+2000.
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

std::string utf8_replace_invalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    CodePoint c = decode_at(bytes, i);
    // decode_at accepts surrogates and, after lead F4, values up to 0x13FFFF, so both are refused
    // here.
    bool ok = c.valid && !(c.value >= 0xD800 && c.value <= 0xDFFF) && c.value <= 0x10FFFF;
    if (ok) {
      out.append(bytes.substr(i, c.length));
      i += c.length;
    } else {
      out.append("\xEF\xBF\xBD");
      // Only one byte is skipped, so the surrogate ED A0 80 becomes three U+FFFD.
      i += 1;
    }
  }
  return out;
}

}  // namespace vyr_core
