/*
 * Passes the reading and writing of message kinds on to the shared json templates, which take the
 * names from the json_enum table in the header. No name is spelled here, so a new kind needs an
 * enumerator and, at the same position in that table, its name.
 */
#include "records/message_type.h"

#include "json/helpers.h"

namespace vyr_core {

Result<MessageType> message_type_from_str(std::string_view name) {
  return json::enum_from_name<MessageType>(name);
}

bool read_message_type_json(json::TextReader& r, MessageType& out) {
  // Reads one value; a caller expecting a whole document must still call finish() on the reader.
  return json::Codec<MessageType>::read(r, out);
}

Result<MessageType> message_type_from_json_value(const json::Value& v) {
  return json::from_value<MessageType>(v);
}

void message_type_write_json(MessageType t, std::string& out) { json::write(t, out); }

json::Value message_type_json_string(MessageType t) { return json::to_value(t); }

void json_value_put_message_type(json::Value& object, std::string_view key, MessageType t) {
  json::json_value_put(object, key, t);
}

void json_value_put_optional_message_type(json::Value& object, std::string_view key,
                                          std::optional<MessageType> t) {
  json::json_value_put(object, key, t);
}

}  // namespace vyr_core
