#pragma once
// Standard base64 (RFC 4648: the alphabet A-Z a-z 0-9 + / with '=' padding), the one form
// that every byte string in our JSON files and sync messages is written in.
//
// Encoding always pads. Decoding accepts only the canonical text that encoding produces:
// a length that is a multiple of 4, exactly the padding the length needs, no character
// outside the alphabet (white space, line breaks and the URL-safe '-' and '_' included)
// and no non-zero bits left over in the last symbol. So every byte string has exactly one
// text, and a text that decodes encodes back to itself.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "bytes.h"
#include "errors.h"

namespace vyr_core {

// The length of the encoding of `n` bytes.
constexpr std::size_t base64_encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }
// An upper bound of the decoded length of a text of `n` characters.
constexpr std::size_t base64_decoded_size_max(std::size_t n) { return n / 4 * 3; }

std::string base64_encode(ByteView bytes);
// Appends the encoding to `out`.
void base64_encode_append(ByteView bytes, std::string& out);

// Decodes a strict text. The error describes the first fault, with its offset, e.g.
// "invalid character '-' at offset 3", "invalid padding at offset 6",
// "length 7 is not a multiple of 4", "non-zero trailing bits at offset 2".
Result<Bytes> base64_decode(std::string_view text);

// Decodes into `out`, which must hold at least base64_decoded_size_max(text.size())
// bytes; returns the decoded length. For buffers that must not be copied (secrets).
// `out` may begin where `text` begins (decoding in place): no symbol is overwritten before
// it has been read. On failure `out` may hold part of the bytes.
Result<std::size_t> base64_decode_to(std::string_view text, std::span<std::uint8_t> out);

}  // namespace vyr_core
