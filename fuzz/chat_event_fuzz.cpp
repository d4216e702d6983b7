// Arbitrary bytes as one event-log line. A line that reads must survive the round trip:
// written back and read again it is the same envelope, and its second writing is the same
// text as its first (the text form is canonical). The value form must round-trip too.
// A line the in-place scan takes must read as the same event through the full reader.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/read.h"
#include "records/chat_event.h"
#include "records/chat_event_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (auto view = vyr_core::chat_event_line_scan(line)) {
    vyr_core::ChatEventWire scanned;
    vyr_core::chat_event_wire_assign(*view, scanned);
    auto full = vyr_core::json::from_text<vyr_core::ChatEventWire>(line);
    if (!full || !(*full == scanned)) std::abort();
  }
  auto event = vyr_core::chat_event_wire_parse_line(line);
  if (!event) return 0;

  std::string text;
  vyr_core::chat_event_wire_write_json(*event, text);
  auto again = vyr_core::chat_event_wire_parse_line(text);
  if (!again || !(*again == *event)) std::abort();
  std::string text_again;
  vyr_core::chat_event_wire_write_json(*again, text_again);
  if (text_again != text) std::abort();

  auto from_value =
      vyr_core::chat_event_wire_from_json_value(vyr_core::chat_event_wire_to_json_value(*event));
  if (!from_value || !(*from_value == *event)) std::abort();
  return 0;
}
