#pragma once
// For readers of JSON text in place of the text reader (sync/secure_frame.cpp, the log's
// line scan): the scans its strings use, so that both agree on what a string holds as it
// stands.

#include <cstddef>
#include <string_view>

namespace vyr_core::json {

// The length of the leading run of bytes that a JSON string holds as they are: printable
// ASCII and DEL, but not the quotation mark or the backslash.
std::size_t plain_string_prefix(std::string_view text);
// The length of the leading run of bytes that a JSON string holds as they are, well-formed
// multi-byte UTF-8 sequences included: it ends at a quotation mark, a backslash, a control
// byte, a malformed or cut sequence, or the end.
std::size_t unescaped_string_prefix(std::string_view text);

}  // namespace vyr_core::json
