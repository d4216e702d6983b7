#pragma once
// Byte strings: `Bytes` owns, `ByteView` borrows. Texts and byte strings convert as views,
// never by copying, so a JSON text can be sealed and an opened plaintext parsed in place.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vyr_core {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, borrowed.
inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The bytes as a text, borrowed.
inline std::string_view as_chars(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace vyr_core
