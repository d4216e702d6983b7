#pragma once
// Building chat events for tests: envelopes around message, metadata and tombstone
// payloads, with only what a test states differing from plain defaults.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "json/value.h"
#include "records/chat_event.h"
#include "records/chat_metadata.h"
#include "records/message.h"

namespace vyr_core::testing {

inline constexpr std::string_view kTestChat = "chat-1";
inline constexpr std::string_view kTestDevice = "device-a";

// An event of chat "chat-1" from "device-a" stamped (physical_ms, logical, "device-a").
inline ChatEventWire make_event(std::string_view type, std::string_view event_id,
                                std::int64_t physical_ms, json::Value payload,
                                std::int32_t logical = 0) {
  ChatEventWire e;
  e.type = std::string(type);
  e.eventId = std::string(event_id);
  e.hlc = {physical_ms, logical, std::string(kTestDevice)};
  e.originDevice = std::string(kTestDevice);
  e.chatId = std::string(kTestChat);
  e.payload = std::move(payload);
  return e;
}

// A TEXT message of chat "chat-1", one PARAGRAPH block per text, one span each.
inline Message text_message(std::string_view id, std::int64_t created_at,
                            std::initializer_list<std::string_view> paragraphs) {
  Message m;
  m.id = std::string(id);
  m.chatId = std::string(kTestChat);
  m.createdAt = created_at;
  for (std::string_view text : paragraphs)
    m.content.push_back({BlockType::Paragraph, {RichTextSpan{.text = std::string(text)}}});
  return m;
}

inline ChatMetadata test_metadata(std::string_view name, bool is_protected = false) {
  ChatMetadata md;
  md.id = std::string(kTestChat);
  md.name = std::string(name);
  md.createdAt = 1;
  md.isProtected = is_protected;
  return md;
}

inline ChatEventWire metadata_event(std::string_view event_id, std::int64_t physical_ms,
                                    const ChatMetadata& md) {
  return make_event("ChatMetadataChanged", event_id, physical_ms, chat_metadata_to_json_value(md));
}

inline ChatEventWire message_event(std::string_view type, std::string_view event_id,
                                   std::int64_t physical_ms, const Message& m) {
  return make_event(type, event_id, physical_ms, message_to_json_value(m));
}

inline ChatEventWire tombstone_event(std::string_view event_id, std::int64_t physical_ms,
                                     std::string_view message_id) {
  json::Value payload = json::Value::object();
  payload.put("messageId", message_id);
  return make_event("MessageTombstoned", event_id, physical_ms, std::move(payload));
}

}  // namespace vyr_core::testing
