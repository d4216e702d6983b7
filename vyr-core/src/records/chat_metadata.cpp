/*
 * Hands chat metadata to the generic JSON record functions, which work from the field list that
 * json_record declares beside the struct.
 */
#include "records/chat_metadata.h"

namespace vyr_core {

json::Value chat_metadata_to_json_value(const ChatMetadata& metadata) {
  return json::to_value(metadata);
}

void chat_metadata_write_json(const ChatMetadata& metadata, std::string& out) {
  json::write(metadata, out);
}

Result<ChatMetadata> chat_metadata_from_json_value(const json::Value& value) {
  return json::from_value<ChatMetadata>(value);
}

}  // namespace vyr_core
