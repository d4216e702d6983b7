#pragma once
// Small rules on UTF-8 texts that several records and stores share.

#include <cstddef>
#include <string_view>

namespace vyr_core {

// The length in bytes of the Unicode White_Space character at the start of `s`, or 0 when
// `s` is empty or starts with any other character.
std::size_t white_space_length(std::string_view s);

// True when `s` is empty or holds only Unicode White_Space characters: the same as "empty
// once trimmed at both ends".
bool is_blank(std::string_view s);

}  // namespace vyr_core
