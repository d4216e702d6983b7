#pragma once
// One message of a chat: its rich text, media references, checklist, reactions, star,
// reminder, transcript, reply reference and author. Every message event carries the whole
// state of a message, never a difference: a later state with the same `id` replaces the
// earlier one when the chat is rebuilt.
//
// JSON form: an object of 21 keys, or an array of the same values in declaration order.
// `id`, `chatId` and `createdAt` are required. `content`, `type` (TEXT), `isStarred`
// (false) and the five lists (empty) are defaulted: a missing key takes the default, null
// is refused. The ten std::optional fields read null and a missing key as absent. The array
// form may stop anywhere after `createdAt` (the rest defaulted); stopping before it fails
// with "invalid length n, expected struct Message with 21 elements", n being the position
// of `id`, `chatId` or `createdAt` (so 5 whatever stands in positions 2 to 4). Values are
// not checked beyond their JSON types: an empty `id` or a negative time is kept as given,
// and any field may be filled whatever the `type`.
//
// Two key orders reach storage: the text writer keeps declaration order (the plaintext
// of protected content, the chat view), the value form sorts every object's keys (the
// payloads of plain message events in the logs, to peers and in backups), starting with
// "authorDeviceId" and ending with "voiceFile". Readers accept both.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "json/record.h"
#include "json/value.h"
#include "records/attachments.h"
#include "records/message_type.h"
#include "records/rich_text.h"

namespace vyr_core {

struct Message {
  std::string id;      // unique within the chat; later events name the message by it
  std::string chatId;  // the chat it belongs to
  std::vector<RichTextBlock> content;
  std::optional<std::string> voiceFile;  // blob reference "voice/<hash>.m4a"
  std::optional<std::int64_t> voiceDurationMs;
  std::int64_t createdAt = 0;  // ms since the Unix epoch; the chat's sort key
  std::optional<std::int64_t> editedAt;
  MessageType type = MessageType::Text;
  bool isStarred = false;
  std::vector<std::string> imageFiles;  // blob references "images/<hash>.jpg"
  std::vector<FileAttachment> fileAttachments;
  std::vector<std::string> tags;
  std::optional<std::int64_t> reminderAt;
  std::vector<ChecklistItem> checklistItems;
  std::vector<std::string> reactions;  // one text per reaction, duplicates and order kept
  std::optional<std::string> transcript;
  // The replied-to message as it was when the reply was written.
  std::optional<std::string> replyToId;
  std::optional<std::string> replyToPreview;
  std::optional<MessageType> replyToType;
  std::optional<std::int64_t> replyToCreatedAt;
  // When absent, the rebuilt chat takes the author from an earlier state or the event.
  std::optional<std::string> authorDeviceId;
  friend bool operator==(const Message&, const Message&) = default;
};

constexpr auto json_record(json::Tag<Message>) {
  using M = Message;
  // The optional fields declare absence as their default so that the array form may stop
  // before them.
  constexpr auto absent = std::nullopt;
  return json::record<M>(
      "Message", json::required("id", &M::id), json::required("chatId", &M::chatId),
      json::defaulted("content", &M::content), json::optional("voiceFile", &M::voiceFile, absent),
      json::optional("voiceDurationMs", &M::voiceDurationMs, absent),
      json::required("createdAt", &M::createdAt), json::optional("editedAt", &M::editedAt, absent),
      json::defaulted("type", &M::type, MessageType::Text),
      json::defaulted("isStarred", &M::isStarred), json::defaulted("imageFiles", &M::imageFiles),
      json::defaulted("fileAttachments", &M::fileAttachments), json::defaulted("tags", &M::tags),
      json::optional("reminderAt", &M::reminderAt, absent),
      json::defaulted("checklistItems", &M::checklistItems),
      json::defaulted("reactions", &M::reactions),
      json::optional("transcript", &M::transcript, absent),
      json::optional("replyToId", &M::replyToId, absent),
      json::optional("replyToPreview", &M::replyToPreview, absent),
      json::optional("replyToType", &M::replyToType, absent),
      json::optional("replyToCreatedAt", &M::replyToCreatedAt, absent),
      json::optional("authorDeviceId", &M::authorDeviceId, absent));
}

// The message as an object value holding all 21 keys (sorted when written).
json::Value message_to_json_value(const Message& m);
// Appends the compact text, all 21 keys in declaration order, absent values as null. A
// list of messages is json::write of the vector: "[", the texts joined by ",", "]".
void message_write_json(const Message& m, std::string& out);

// From a parsed value: an object or an array, else "invalid type: x, expected struct
// Message". A repeated key cannot occur in a value (the parse kept the last).
Result<Message> message_from_json_value(const json::Value& v);
// From one JSON document (the decrypted plaintext of protected content): errors carry
// " at line L column C"; a key given twice fails with "duplicate field `k`".
Result<Message> message_from_json_str(std::string_view text);

}  // namespace vyr_core
