#pragma once
// Text that another device chose (its name, a peer's error) printed on this terminal:
// control characters could move the cursor, retitle the window or hide lines, so they are
// shown as visible escapes instead. Stored values are never changed, only their printing.

#include <string>
#include <string_view>

namespace vyr_core {

// `text` with every C0 control (U+0000-U+001F), DEL and C1 control (U+0080-U+009F) replaced
// by a visible escape: "\x1b" for a single byte, "\u009b" for a C1 character. Bytes in
// `keep` (controls the caller deals with itself) stay as they are. Other bytes, invalid
// UTF-8 included, are copied unchanged.
std::string escape_terminal_controls(std::string_view text, std::string_view keep = {});

}  // namespace vyr_core
