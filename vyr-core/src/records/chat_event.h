#pragma once
// The chat event envelope: one change to a chat. It is the unit of the per-chat event logs
// and the chat graveyard (one envelope per line), of the sync protocol's Event frames and of
// backups.
//
// Text form, one log line (the log adds the "\n"): a compact object with the nine keys in
// this order, no white space, no member ever null:
//   {"v":1,"type":"ChatTombstoned","eventId":"...","hlc":{"physicalMs":..,"logical":..,
//    "nodeId":".."},"originDevice":"..","chatId":"..","profileId":"","profileName":"",
//    "payload":{"chatId":".."}}
// The payload is written canonically: objects with sorted keys at every depth, numbers in
// the one notation of the JSON layer, whatever text it was read from. Control characters in
// texts are escaped, so a line never holds a raw line break. A payload read from text that
// is already in that form is kept as that text and written back by copying it; its value is
// built only when asked for (json/payload.h).
//
// Value form, inside Event frames: an object value, so its keys come out sorted when
// written ("chatId", "eventId", "hlc", ..., "type", "v"; the stamp "logical", "nodeId",
// "physicalMs").
//
// Reading: an object (keys in any order, unknown keys skipped, a repeated known key refused)
// or the array of the nine values in key order. Required: v, type, eventId, hlc,
// originDevice, chatId, payload (the first missing one in that order is reported);
// profileId and profileName read as "" when missing, but null is refused. `v` is any u32 and
// `type` any text: both are carried unchanged (the log replay skips v != 1; the fold acts on
// the five kinds below and passes over others). The payload is any JSON value, null too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"
#include "json/payload.h"
#include "json/record.h"
#include "json/value.h"
#include "records/hlc.h"

namespace vyr_core {

struct ChatEventWire {
  std::uint32_t v = 1;
  std::string type;
  std::string eventId;
  HlcTimestamp hlc;
  std::string originDevice;
  std::string chatId;
  std::string profileId;    // "" when the chat belongs to no profile
  std::string profileName;  // "" when the chat belongs to no profile
  json::Payload payload;

  friend bool operator==(const ChatEventWire&, const ChatEventWire&) = default;
};

constexpr auto json_record(json::Tag<ChatEventWire>) {
  return json::record<ChatEventWire>("ChatEventWire", json::required("v", &ChatEventWire::v),
                                     json::required("type", &ChatEventWire::type),
                                     json::required("eventId", &ChatEventWire::eventId),
                                     json::required("hlc", &ChatEventWire::hlc),
                                     json::required("originDevice", &ChatEventWire::originDevice),
                                     json::required("chatId", &ChatEventWire::chatId),
                                     json::defaulted("profileId", &ChatEventWire::profileId),
                                     json::defaulted("profileName", &ChatEventWire::profileName),
                                     json::required("payload", &ChatEventWire::payload));
}

// The event kinds that the event log, compaction and the fold act on, with their payloads.
enum class ChatEventKind {
  MessageCreated,       // a Message
  MessageEdited,        // the message's new full state, a Message
  MessageTombstoned,    // {"messageId": "<deleted message>"}
  ChatMetadataChanged,  // a whole ChatMetadata, never a difference
  ChatTombstoned,       // {"chatId": "<deleted chat>"}
};

// The `type` text of a kind ("MessageCreated", ...).
std::string_view chat_event_kind_name(ChatEventKind kind);
// The kind a `type` names, compared exactly and case-sensitively; none for any other text.
std::optional<ChatEventKind> chat_event_kind_of(std::string_view type);

// Appends the text form, without a line break.
void chat_event_wire_write_json(const ChatEventWire& event, std::string& out);
// The value form (the payload deep-copied).
json::Value chat_event_wire_to_json_value(const ChatEventWire& event);

// One envelope from JSON text, as a rule one line of a log (white space, a trailing "\r"
// included, may surround it). Errors end with " at line L column C".
Result<ChatEventWire> chat_event_wire_parse_line(std::string_view line);
// One envelope from a parsed value; errors carry no position. Handing the value over moves
// the payload out of it instead of copying it.
Result<ChatEventWire> chat_event_wire_from_json_value(const json::Value& value);
Result<ChatEventWire> chat_event_wire_from_json_value(json::Value&& value);
// The same for a value form held as a payload (a received Event's): a kept text is read by
// the text reader, which takes what the tree reader takes, so no value is built; errors
// are the tree reader's all the same.
Result<ChatEventWire> chat_event_wire_from_json_value(json::Payload&& value);
// One envelope from buffered content (inside a tagged sync message).
Result<ChatEventWire> chat_event_wire_from_content(const json::Content& content);

// A deep copy: shares no text and no part of the payload with `event`.
ChatEventWire clone_chat_event_wire(const ChatEventWire& event);

}  // namespace vyr_core
