/*
 * Turns a message deletion between three shapes: a stored JSON line, a MessageTombstoneRecord and
 * a chat event. Reading and writing lines follow the json_record table in the header. To build a
 * record from an event, call message_tombstone_message_id first, because
 * message_tombstone_record_from_event checks neither the kind nor the payload.
 */
#include "records/message_tombstone.h"

#include <utility>

namespace vyr_core {

Result<MessageTombstoneRecord> message_tombstone_record_parse_line(std::string_view line) {
  return json::from_text<MessageTombstoneRecord>(line);
}

void message_tombstone_record_write_json(const MessageTombstoneRecord& record, std::string& out) {
  json::write(record, out);
}

std::optional<std::string_view> message_tombstone_message_id(const ChatEventWire& event) {
  if (event.type != chat_event_kind_name(ChatEventKind::MessageTombstoned)) return std::nullopt;
  const json::Value* id = event.payload.find("messageId");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  // The view owns no text, so the event must outlive it unchanged.
  return std::string_view(id->as_string());
}

MessageTombstoneRecord message_tombstone_record_from_event(const ChatEventWire& event,
                                                           std::string_view message_id) {
  // Filled by position: two strings swapped here would still compile.
  return {event.eventId,   event.hlc,         event.originDevice,     event.chatId,
          event.profileId, event.profileName, std::string(message_id)};
}

ChatEventWire message_tombstone_event_from_record(MessageTombstoneRecord&& record) {
  ChatEventWire event;
  // The record keeps no version, so an event read with v 3 goes back out as v 1.
  event.v = 1;
  event.type = chat_event_kind_name(ChatEventKind::MessageTombstoned);
  event.eventId = std::move(record.eventId);
  event.hlc = std::move(record.hlc);
  event.originDevice = std::move(record.originDevice);
  event.chatId = std::move(record.chatId);
  event.profileId = std::move(record.profileId);
  event.profileName = std::move(record.profileName);
  event.payload.put("messageId", json::Value(std::move(record.messageId)));
  return event;
}

}  // namespace vyr_core
