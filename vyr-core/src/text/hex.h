#pragma once
// Hexadecimal digits, as identifiers and digests are written in the data folder's files.

namespace vyr_core {

// Whether `c` is an ASCII hexadecimal digit, in either case; unlike std::isxdigit it never
// depends on the locale.
constexpr bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace vyr_core
