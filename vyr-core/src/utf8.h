#pragma once
// Small helpers over UTF-8 text counted in code points. A byte that does not begin a valid
// sequence counts as one code point of its own, so malformed text is cut and trimmed
// without splitting or dropping anything but what was asked.

#include <cstddef>
#include <string_view>

namespace vyr_core {

// The text without the Unicode White_Space code points at either end (U+0009-U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_white_space(std::string_view s);

// The first `n` code points of the text, all of it when it has fewer.
std::string_view utf8_prefix(std::string_view s, std::size_t n);

}  // namespace vyr_core
