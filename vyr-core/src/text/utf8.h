#pragma once
// Small helpers over UTF-8 text counted in code points. A byte that does not begin a valid
// sequence counts as one code point of its own, so malformed text is cut and trimmed
// without splitting or dropping anything but what was asked.

#include <cstddef>
#include <string>
#include <string_view>

namespace vyr_core {

// The text without the Unicode White_Space code points at either end (U+0009-U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_white_space(std::string_view s);

// The first `n` code points of the text, all of it when it has fewer.
std::string_view utf8_prefix(std::string_view s, std::size_t n);

// Whether the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no cut sequence at the end.
bool utf8_is_valid(std::string_view bytes);

// The text with every byte that does not begin a well-formed sequence (as utf8_is_valid
// judges) replaced by U+FFFD: for the output of outside programs shown in messages.
std::string utf8_replace_invalid(std::string_view bytes);

// The length in bytes of the Unicode White_Space character at the start of `s`, or 0 when
// `s` is empty or starts with any other character.
std::size_t white_space_length(std::string_view s);

// True when `s` is empty or holds only Unicode White_Space characters: the same as "empty
// once trimmed at both ends".
bool is_blank(std::string_view s);

}  // namespace vyr_core
