#pragma once
// The record of one deleted message, as the message graveyard keeps it: the head of the
// MessageTombstoned event that deleted it, and the deleted message's identifier. The
// graveyard outlives every rewrite of the chat logs, so later events of a deleted message
// can still be refused; everywhere else (backups, sync) a deletion travels as the event.
//
// Line form, one per record (the graveyard writer adds the "\n", never a "\r"): a compact
// object with the seven keys in this order, all of them always written:
//   {"eventId":"..","hlc":{"physicalMs":..,"logical":..,"nodeId":".."},"originDevice":"..",
//    "chatId":"..","profileId":"","profileName":"","messageId":".."}
// Read from an object (keys in any order, unknown keys skipped, a repeated key refused) or
// the array of the seven values; every key is required except profileId and profileName,
// which read as "" when missing. No text field accepts null. The values are not judged
// here: the graveyard reader skips a record with an empty eventId, originDevice, chatId or
// messageId.

#include <optional>
#include <string>
#include <string_view>

#include "errors.h"
#include "json/record.h"
#include "records/chat_event.h"
#include "records/hlc.h"

namespace vyr_core {

struct MessageTombstoneRecord {
  std::string eventId;
  HlcTimestamp hlc;
  std::string originDevice;
  std::string chatId;
  std::string profileId;
  std::string profileName;
  std::string messageId;

  friend bool operator==(const MessageTombstoneRecord&, const MessageTombstoneRecord&) = default;
};

constexpr auto json_record(json::Tag<MessageTombstoneRecord>) {
  using R = MessageTombstoneRecord;
  return json::record<R>(
      "MessageTombstoneRecord", json::required("eventId", &R::eventId),
      json::required("hlc", &R::hlc), json::required("originDevice", &R::originDevice),
      json::required("chatId", &R::chatId), json::defaulted("profileId", &R::profileId),
      json::defaulted("profileName", &R::profileName), json::required("messageId", &R::messageId));
}

// One graveyard line, its line end already removed; errors end with " at line L column C".
Result<MessageTombstoneRecord> message_tombstone_record_parse_line(std::string_view line);
// Appends the line form, without the line feed.
void message_tombstone_record_write_json(const MessageTombstoneRecord& record, std::string& out);

// The identifier of the message that `event` deletes: the payload's "messageId" string of
// a MessageTombstoned event. None for any other kind, or when the member is missing or not
// a string; such an event yields no record.
std::optional<std::string_view> message_tombstone_message_id(const ChatEventWire& event);

// The record of a MessageTombstoned event deleting `message_id`: the event's head copied;
// its v, type and payload are not kept.
MessageTombstoneRecord message_tombstone_record_from_event(const ChatEventWire& event,
                                                           std::string_view message_id);
// The MessageTombstoned event (v 1) of a record; its payload is {"messageId": ..} alone.
ChatEventWire message_tombstone_event_from_record(MessageTombstoneRecord&& record);

}  // namespace vyr_core
