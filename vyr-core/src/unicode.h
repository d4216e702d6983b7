#pragma once
// Text checks on UTF-8 byte strings, for readers of stored text (log lines, names).

#include <cstddef>
#include <string_view>

namespace vyr_core {

// Whether the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no cut sequence at the end.
bool utf8_is_valid(std::string_view bytes);

// The length in bytes of the Unicode White_Space character at the start of `s`, else 0.
std::size_t unicode_white_space_length(std::string_view s);

// Whether the text is empty or only Unicode White_Space: the same as "empty once trimmed".
bool text_is_blank(std::string_view s);

}  // namespace vyr_core
