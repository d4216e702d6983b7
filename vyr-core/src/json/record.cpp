/*
 * Run-time helpers for the record readers: an exact linear key search, and the wording and placing
 * of two kinds of failure.
 */
#include "json/record.h"

namespace vyr_core::json::detail {

int find_key(std::span<const std::string_view> keys, std::string_view key) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  return -1;
}

bool fail_duplicate(TextReader& r, std::string_view key) {
  std::string message = duplicate_field_message(key);  // before peek: key may point at scratch
  // Moves past white space, so that the error's column is counted after it.
  r.peek();
  return r.fail_here(message);
}

std::string too_long_message(bool content, std::size_t given, std::size_t fields) {
  return invalid_length_message(
      given, content ? sequence_length_expectation(fields) : "fewer elements in array");
}

}  // namespace vyr_core::json::detail
