#pragma once
// The kind of a chat message: "TEXT", "VOICE", "IMAGE", "CHECKLIST" or "FILE".
//
// Stored as a JSON string holding exactly one of the five names (upper case, nothing around
// it). Readers also take an object whose single member has a name as key and null as value;
// nothing else is a kind: no numbers, no other letter case, no catch-all. A name not among
// the five fails with "unknown variant `x`, expected one of `TEXT`, `VOICE`, `IMAGE`,
// `CHECKLIST`, `FILE`"; the other reading errors are the enumeration rules of json/codec.h.
// The names stand in this order in that error; `Text` is the default of a message without
// a kind. Writers always write the plain name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"
#include "json/codec.h"
#include "json/read.h"
#include "json/value.h"

namespace vyr_core {

enum class MessageType : std::uint8_t { Text, Voice, Image, Checklist, File };

constexpr auto json_enum(json::Tag<MessageType>) {
  return json::enumeration<MessageType>("TEXT", "VOICE", "IMAGE", "CHECKLIST", "FILE");
}

// The kind with exactly this name.
Result<MessageType> message_type_from_str(std::string_view name);
// A kind from JSON text at the reader's position (string or single-member object); on
// failure the reader holds the error with its position.
bool read_message_type_json(json::TextReader& r, MessageType& out);
// A kind from a parsed value; errors without position ("invalid type: null, expected
// string or map", "invalid value: map, expected map with a single key", ...).
Result<MessageType> message_type_from_json_value(const json::Value& v);

// Appends the name as a JSON string.
void message_type_write_json(MessageType t, std::string& out);
// The name as a JSON string value.
json::Value message_type_json_string(MessageType t);

// Put the kind's name under `key` of an object being built; an absent kind as null.
void json_value_put_message_type(json::Value& object, std::string_view key, MessageType t);
void json_value_put_optional_message_type(json::Value& object, std::string_view key,
                                          std::optional<MessageType> t);

}  // namespace vyr_core
