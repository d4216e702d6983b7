#include "text/base64.h"

#include <array>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>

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

// Two symbols per 12 bits, so that six bytes make eight symbols in four lookups.
constexpr std::array<std::array<char, 2>, 4096> kPairs = [] {
  std::array<std::array<char, 2>, 4096> t{};
  for (int v = 0; v < 4096; ++v) t[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
  return t;
}();

// One table per symbol position, holding the symbol's bits already in place; a byte
// outside the alphabet sets bits above the 24 so that one test covers a whole quad.
constexpr std::uint32_t kBadQuad = 0xff000000;
constexpr std::array<std::array<std::uint32_t, 256>, 4> kDecodeAt = [] {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  for (int at = 0; at < 4; ++at) {
    for (int c = 0; c < 256; ++c) {
      t[at][c] = kDecode[c] == kNotBase64
                     ? kBadQuad
                     : static_cast<std::uint32_t>(kDecode[c]) << (6 * (3 - at));
    }
  }
  return t;
}();

template <class T>
T big_endian(T v) {
  if constexpr (std::endian::native == std::endian::little) return std::byteswap(v);
  return v;
}

std::uint64_t load_be64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return big_endian(v);
}

// Stores the three bytes of a decoded quad, and one byte more that the next store or the
// rest of the decoder overwrites.
void store_quad(std::uint32_t v, std::uint8_t* out) {
  const std::uint32_t bytes = big_endian(v << 8);
  std::memcpy(out, &bytes, 4);
}

std::string describe_char(unsigned char c) {
  if (c >= 0x21 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("0x{:02x}", c);
}

// The error for the first symbol at or after `from` that is not in the alphabet.
std::unexpected<Error> invalid_symbol(std::string_view text, std::size_t from) {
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
  const std::size_t start = out.size();
  out.resize(start + base64_encoded_size(bytes.size()));
  char* o = out.data() + start;
  std::size_t i = 0;
  // Six bytes at a time from an eight-byte load, while eight bytes can be read.
  for (; i + 8 <= bytes.size(); i += 6) {
    const std::uint64_t v = load_be64(bytes.data() + i);
    std::memcpy(o, kPairs[v >> 52].data(), 2);
    std::memcpy(o + 2, kPairs[(v >> 40) & 0xfff].data(), 2);
    std::memcpy(o + 4, kPairs[(v >> 28) & 0xfff].data(), 2);
    std::memcpy(o + 6, kPairs[(v >> 16) & 0xfff].data(), 2);
    o += 8;
  }
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v =
        std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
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
  if (n == 0) return 0;

  std::size_t pad = 0;
  if (text[n - 1] == '=') pad = text[n - 2] == '=' ? 2 : 1;

  std::size_t o = 0;
  const std::size_t full = pad == 0 ? n : n - 4;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  // Whole quads first, two at a time while the output has room for a four-byte store:
  // one test per pair, since any invalid symbol sets the bad bits.
  for (; i + 8 <= full && o + 8 <= out.size(); i += 8, o += 6) {
    const std::uint32_t v = kDecodeAt[0][in[i]] | kDecodeAt[1][in[i + 1]] |
                            kDecodeAt[2][in[i + 2]] | kDecodeAt[3][in[i + 3]];
    const std::uint32_t w = kDecodeAt[0][in[i + 4]] | kDecodeAt[1][in[i + 5]] |
                            kDecodeAt[2][in[i + 6]] | kDecodeAt[3][in[i + 7]];
    if ((v | w) & kBadQuad) return invalid_symbol(text, i);
    store_quad(v, out.data() + o);
    store_quad(w, out.data() + o + 3);
  }
  // Then one quad at a time: an invalid symbol maps to -1 and makes the OR of the four
  // negative.
  for (; i < full; i += 4) {
    const std::int32_t a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]],
                       d = kDecode[in[i + 3]];
    if ((a | b | c | d) < 0) return invalid_symbol(text, i);
    const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    out[o++] = static_cast<std::uint8_t>(v >> 16);
    out[o++] = static_cast<std::uint8_t>(v >> 8);
    out[o++] = static_cast<std::uint8_t>(v);
  }
  if (pad == 0) return o;

  i = n - 4;
  const std::size_t symbols = 4 - pad;
  std::uint32_t v = 0;
  for (std::size_t j = 0; j < symbols; ++j) {
    const std::int8_t d = kDecode[in[i + j]];
    if (d == kNotBase64) return invalid_symbol(text, i + j);
    v = v << 6 | static_cast<std::uint32_t>(d);
  }
  if (symbols == 3) {  // 18 bits carry 2 bytes; the low 2 bits must be zero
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
