/*
 * Passes each message conversion to the JSON layer, which follows the record declared for Message,
 * so text and value forms share its keys and defaults.
 */
#include "records/message.h"

namespace vyr_core {

json::Value message_to_json_value(const Message& m) { return json::to_value(m); }

void message_write_json(const Message& m, std::string& out) { json::write(m, out); }

Result<Message> message_from_json_value(const json::Value& v) {
  return json::from_value<Message>(v);
}

Result<Message> message_from_json_str(std::string_view text) {
  return json::from_text<Message>(text);
}

}  // namespace vyr_core
