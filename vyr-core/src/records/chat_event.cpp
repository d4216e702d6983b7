#include "records/chat_event.h"

#include <array>
#include <utility>

#include "records/chat_event_line.h"

namespace vyr_core {
namespace {

constexpr std::array<std::string_view, 5> kKindNames = {"MessageCreated", "MessageEdited",
                                                        "MessageTombstoned", "ChatMetadataChanged",
                                                        "ChatTombstoned"};

constexpr std::size_t kPayloadIndex = 8;  // in the array form

}  // namespace

std::string_view chat_event_kind_name(ChatEventKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::optional<ChatEventKind> chat_event_kind_of(std::string_view type) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == type) return static_cast<ChatEventKind>(i);
  }
  return std::nullopt;
}

void chat_event_wire_write_json(const ChatEventWire& event, std::string& out) {
  json::write(event, out);
}

json::Value chat_event_wire_to_json_value(const ChatEventWire& event) {
  return json::to_value(event);
}

Result<ChatEventWire> chat_event_wire_parse_line(std::string_view line) {
  // Lines are nearly always as the writer left them: read those in place.
  if (auto view = chat_event_line_scan(line)) {
    ChatEventWire event;
    chat_event_wire_assign(*view, event);
    return event;
  }
  return json::from_text<ChatEventWire>(line);
}

Result<ChatEventWire> chat_event_wire_from_json_value(const json::Value& value) {
  return json::from_value<ChatEventWire>(value);
}

Result<ChatEventWire> chat_event_wire_from_json_value(json::Value&& value) {
  // Take the payload over, leaving null in its place: the reader accepts any payload, so
  // it reports the same errors as it would on the full value.
  json::Value* slot = nullptr;
  if (value.is_object()) {
    slot = value.find("payload");
  } else if (value.is_array() && value.as_array().size() == kPayloadIndex + 1) {
    slot = &value.as_array()[kPayloadIndex];
  }
  json::Value payload;
  if (slot != nullptr) std::swap(payload, *slot);
  auto event = json::from_value<ChatEventWire>(value);
  if (event && slot != nullptr) event->payload = std::move(payload);
  return event;
}

Result<ChatEventWire> chat_event_wire_from_json_value(json::Payload&& value) {
  const std::string* text = value.text();
  if (text == nullptr) return chat_event_wire_from_json_value(std::move(value.mutable_value()));
  if (auto event = json::from_text<ChatEventWire>(*text)) return event;
  // Refused: the tree reader words the refusal, without a position.
  return json::from_value<ChatEventWire>(value.value());
}

Result<ChatEventWire> chat_event_wire_from_content(const json::Content& content) {
  return json::from_content<ChatEventWire>(content);
}

ChatEventWire clone_chat_event_wire(const ChatEventWire& event) { return event; }

}  // namespace vyr_core
