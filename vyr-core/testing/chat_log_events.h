#pragma once
// Building chat-log events for the event store's tests: envelopes with a stamp from one device
// and the payloads of the five kinds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "records/chat_event.h"
#include "records/chat_metadata.h"
#include "records/message.h"

namespace vyr_core::testing {

inline constexpr std::string_view kDevice = "dev-a";

// An event of `type` stamped (ms, logical, "dev-a"), from "dev-a", without a profile.
inline ChatEventWire make_event(std::string_view type, std::string_view event_id,
                                std::string_view chat_id, std::int64_t ms, json::Value payload,
                                std::int32_t logical = 0) {
  ChatEventWire e;
  e.v = 1;
  e.type = type;
  e.eventId = event_id;
  e.hlc = {ms, logical, std::string(kDevice)};
  e.originDevice = kDevice;
  e.chatId = chat_id;
  e.payload = std::move(payload);
  return e;
}

// A TEXT message of one paragraph.
inline Message text_message(std::string_view id, std::string_view chat_id, std::string_view text,
                            std::int64_t created_at = 1000) {
  Message m;
  m.id = id;
  m.chatId = chat_id;
  m.content = {RichTextBlock{.spans = {RichTextSpan{.text = std::string(text)}}}};
  m.createdAt = created_at;
  return m;
}

inline json::Value message_payload(std::string_view id, std::string_view chat_id,
                                   std::string_view text,
                                   std::optional<std::string> author = std::nullopt) {
  Message m = text_message(id, chat_id, text);
  m.authorDeviceId = std::move(author);
  return message_to_json_value(m);
}

inline json::Value metadata_payload(std::string_view chat_id, std::string_view name,
                                    bool is_protected = false) {
  ChatMetadata md;
  md.id = chat_id;
  md.name = name;
  md.createdAt = 1;
  md.isProtected = is_protected;
  return chat_metadata_to_json_value(md);
}

// A payload object of one member.
inline json::Value object_of(std::string_view key, json::Value value) {
  json::Value o = json::Value::object();
  o.put(key, std::move(value));
  return o;
}

inline json::Value tombstone_payload(std::string_view message_id) {
  return object_of("messageId", json::Value(message_id));
}

// A MessageCreated of message `message_id` ("hi") and a MessageTombstoned deleting it.
inline ChatEventWire message_created(std::string_view event_id, std::string_view message_id,
                                     std::int64_t ms, std::string_view chat = "c1") {
  return make_event("MessageCreated", event_id, chat, ms, message_payload(message_id, chat, "hi"));
}
inline ChatEventWire message_tombstoned(std::string_view event_id, std::string_view message_id,
                                        std::int64_t ms, std::string_view chat = "c1") {
  return make_event("MessageTombstoned", event_id, chat, ms, tombstone_payload(message_id));
}

// The event's log line, with its line feed.
inline std::string log_line(const ChatEventWire& e) {
  std::string out;
  chat_event_wire_write_json(e, out);
  out.push_back('\n');
  return out;
}

}  // namespace vyr_core::testing
