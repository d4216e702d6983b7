#pragma once
// A chat event's log line read in place when it stands exactly as the writer writes it
// (chat_event.h): the nine keys in their order, no white space, texts without escapes,
// integers in plain decimal without a sign, and a canonical payload. Such a line is read as
// views into its own bytes, with no copy and no allocation. Any other line, well-formed or
// not, is not read here and is left to the full reader, which accepts or refuses it as
// ever: this is only a shortcut to the same result.

#include <cstdint>
#include <optional>
#include <string_view>

#include "records/chat_event.h"

namespace vyr_core {

// The fields of a line in the writer's form; every view points into the line.
struct ChatEventLineView {
  std::uint32_t v = 0;
  std::string_view type;
  std::string_view eventId;
  std::int64_t physicalMs = 0;
  std::int32_t logical = 0;
  std::string_view nodeId;
  std::string_view originDevice;
  std::string_view chatId;
  std::string_view profileId;
  std::string_view profileName;
  std::string_view payload;  // the payload's canonical text
};

// The line's fields when it stands in the writer's form; none otherwise. A line read here
// reads as the same event through the full reader (json::from_text), payload text kept.
std::optional<ChatEventLineView> chat_event_line_scan(std::string_view line);

// The identifier of a line that opens in the writer's form (its version, type and
// identifier), the rest unread; none otherwise. The full reader of such a line, when it
// accepts it, reads the same identifier: a key given twice is refused. So a reader after
// certain events passes over the other lines without reading them whole.
std::optional<std::string_view> chat_event_line_head_id(std::string_view line);

// Sets every field of `out` from the view, reusing its buffers.
void chat_event_wire_assign(const ChatEventLineView& line, ChatEventWire& out);

}  // namespace vyr_core
