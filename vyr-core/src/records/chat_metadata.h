#pragma once
// A chat's metadata: everything a chat is apart from its messages. Each ChatMetadataChanged
// event carries the whole record, never a difference; when a chat is rebuilt the newest one
// in clock order that reads stands. These payloads are never encrypted, also in a protected
// chat.
//
// Forms: built as a JSON value for an event payload (keys sorted: "avatarFile" first,
// "tags" last), written as compact text for the chat view (keys in declaration order: "id"
// first, "retentionDays" last), and read only from a JSON value (a payload that arrived as
// text was parsed with its envelope). Both writers write all 15 keys, absent values as null.
//
// Reading: only id, name and createdAt are required. The flags and tags are defaulted
// (missing: false or empty; null refused); the five optional fields take missing or null as
// absent. The array form may end anywhere after createdAt, the rest defaulted; ending
// before it reports the position of the first required field not given (0, 1 or 4). Values
// are not judged beyond their JSON kinds and ranges.
//
// The event fold, the unlock command and the blob bookkeeping read "isProtected",
// "protectionSalt", "avatarFile" and "backgroundFile" of payloads directly: the key names
// are part of the stored format.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors.h"
#include "json/record.h"
#include "json/value.h"

namespace vyr_core {

struct ChatMetadata {
  std::string id;  // the chat's identifier, also its events' chatId
  std::string name;
  std::optional<std::string> avatarFile;      // blob reference, "avatar/<hash>.jpg"
  std::optional<std::string> backgroundFile;  // blob reference, "background/<hash>.jpg"
  std::int64_t createdAt = 0;                 // ms since the Unix epoch
  bool isPinned = false;
  std::optional<std::string> bubbleColor;  // a CSS colour
  bool bubbleGradient = false;             // bubbles as a gradient from bubbleColor
  bool isArchived = false;
  std::vector<std::string> tags;              // order and duplicates kept
  bool isProtected = false;                   // message content encrypted under a PIN-derived key
  bool hideName = false;                      // show "Protected chat" on the PIN screen
  std::optional<std::string> protectionSalt;  // standard base64 of the key derivation's salt
  bool remoteMessagesOnLeft = false;
  std::optional<std::uint32_t> retentionDays;  // absent or 0: keep every message

  friend bool operator==(const ChatMetadata&, const ChatMetadata&) = default;
};

constexpr auto json_record(json::Tag<ChatMetadata>) {
  using M = ChatMetadata;
  // The optional fields declare absence as their default so that the array form may end
  // after createdAt, and before it counts only the required fields.
  return json::record<M>(
      "ChatMetadata", json::required("id", &M::id), json::required("name", &M::name),
      json::optional("avatarFile", &M::avatarFile, std::nullopt),
      json::optional("backgroundFile", &M::backgroundFile, std::nullopt),
      json::required("createdAt", &M::createdAt), json::defaulted("isPinned", &M::isPinned),
      json::optional("bubbleColor", &M::bubbleColor, std::nullopt),
      json::defaulted("bubbleGradient", &M::bubbleGradient),
      json::defaulted("isArchived", &M::isArchived), json::defaulted("tags", &M::tags),
      json::defaulted("isProtected", &M::isProtected), json::defaulted("hideName", &M::hideName),
      json::optional("protectionSalt", &M::protectionSalt, std::nullopt),
      json::defaulted("remoteMessagesOnLeft", &M::remoteMessagesOnLeft),
      json::optional("retentionDays", &M::retentionDays, std::nullopt));
}

// The payload of a ChatMetadataChanged event: an object value of all 15 keys.
json::Value chat_metadata_to_json_value(const ChatMetadata& metadata);
// Appends the compact text, keys in declaration order.
void chat_metadata_write_json(const ChatMetadata& metadata, std::string& out);
// Reads a payload value: an object or an array; anything else fails with "invalid type:
// <found>, expected struct ChatMetadata". Errors carry no position.
Result<ChatMetadata> chat_metadata_from_json_value(const json::Value& value);

}  // namespace vyr_core
