/*
 * Converts between bytes and padded Base64 text. Encoding turns groups of three bytes into four
 * symbols; decoding looks symbols up in a table built at compile time from the same alphabet, and
 * accepts only the spelling that the encoder would produce. The allocating forms size a buffer and
 * leave the work to the forms that write into one.
 */
#include "base64.h"

#include <array>
#include <cassert>
#include <cstdint>

namespace vyr_core {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::int8_t kNotBase64 = -1;

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  table.fill(kNotBase64);
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kDecode = make_decode_table();

std::string describe_char(unsigned char c) {
  // A space or control character would be hard to see in a message, so a line feed is shown as
  // 0x0a and an asterisk as '*'.
  if (c >= 0x21 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("0x{:02x}", c);
}

// The error for the first symbol at or after `from` that is not in the alphabet.
std::unexpected<Error> invalid_symbol(std::string_view text, std::size_t from) {
  // The caller must already know that a bad symbol lies at or after `from`; otherwise the scan
  // would end past the text and the read below it would be out of range.
  std::size_t at = from;
  while (at < text.size() && kDecode[static_cast<unsigned char>(text[at])] != kNotBase64) ++at;
  const auto c = static_cast<unsigned char>(text[at]);
  if (c == '=') return fail("invalid padding at offset {}", at);
  return fail("invalid character {} at offset {}", describe_char(c), at);
}

}  // namespace

std::string base64_encode(ByteView bytes) {
  std::string out;
  base64_encode_append(bytes, out);
  return out;
}

void base64_encode_append(ByteView bytes, std::string& out) {
  // `bytes` must not view `out`, since the resize may move its storage.
  const std::size_t start = out.size();
  out.resize(start + base64_encoded_size(bytes.size()));
  char* o = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The three bytes form one 24-bit number that is cut into 6-bit indexes: "Man" is 0x4d616e,
    // giving 19, 22, 5, 46 and so "TWFu".
    const std::uint32_t v =
        std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // The missing bytes count as zero bits, so "M" becomes "TQ==" and "Ma" becomes "TWE=".
  std::uint32_t v = std::uint32_t{bytes[i]} << 16;
  if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
  *o++ = kAlphabet[v >> 18];
  *o++ = kAlphabet[(v >> 12) & 63];
  *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  *o++ = '=';
}

Result<Bytes> base64_decode(std::string_view text) {
  Bytes out(base64_decoded_size_max(text.size()));
  auto n = base64_decode_to(text, out);
  if (!n) return std::unexpected(std::move(n.error()));
  out.resize(*n);
  return out;
}

Result<std::size_t> base64_decode_to(std::string_view text, std::span<std::uint8_t> out) {
  const std::size_t n = text.size();
  if (n % 4 != 0) return fail("length {} is not a multiple of 4", n);
  assert(out.size() >= base64_decoded_size_max(n));
  // Returning here keeps the look at the last two symbols below inside the text.
  if (n == 0) return 0;

  std::size_t pad = 0;
  if (text[n - 1] == '=') pad = text[n - 2] == '=' ? 2 : 1;

  std::size_t o = 0;
  // Whole quads first: one test per quad, since an invalid symbol maps to -1 and makes
  // the OR of the four negative.
  const std::size_t full = pad == 0 ? n : n - 4;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < full; i += 4) {
    const std::int32_t a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]],
                       d = kDecode[in[i + 3]];
    // Bytes of earlier quads are already in `out` at this point, so its content means nothing
    // after an error.
    if ((a | b | c | d) < 0) return invalid_symbol(text, i);
    const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    out[o++] = static_cast<std::uint8_t>(v >> 16);
    out[o++] = static_cast<std::uint8_t>(v >> 8);
    out[o++] = static_cast<std::uint8_t>(v);
  }
  if (pad == 0) return o;

  // The padded quad is decoded symbol by symbol. In "A===" only the last two signs count as
  // padding, so the one at offset 1 is reported as invalid.
  const std::size_t i = n - 4, symbols = 4 - pad;
  std::uint32_t v = 0;
  for (std::size_t j = 0; j < symbols; ++j) {
    const std::int8_t d = kDecode[in[i + j]];
    if (d == kNotBase64) return invalid_symbol(text, i + j);
    v = v << 6 | static_cast<std::uint32_t>(d);
  }
  if (symbols == 3) {  // 18 bits carry 2 bytes; the low 2 bits must be zero
    // "TWE=" gives 79236, whose low bits are zero, and yields 0x4d and 0x61. "TWF=" would yield
    // the same bytes, and is refused so that one byte string has one text.
    if ((v & 0x3) != 0) return fail("non-zero trailing bits at offset {}", i + 2);
    out[o++] = static_cast<std::uint8_t>(v >> 10);
    out[o++] = static_cast<std::uint8_t>(v >> 2);
  } else {  // 12 bits carry 1 byte; the low 4 bits must be zero
    if ((v & 0xf) != 0) return fail("non-zero trailing bits at offset {}", i + 1);
    out[o++] = static_cast<std::uint8_t>(v >> 4);
  }
  return o;
}

}  // namespace vyr_core
