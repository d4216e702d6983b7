#include "sync/pear/protocol.h"

#include "base64.h"
#include "bytes.h"
#include "json/record.h"
#include "json/tagged.h"
#include "utf8.h"

namespace vyr_core::sync::pear {

namespace command {
constexpr auto json_record(json::Tag<Start>) {
  return json::variant_record<Start>("PearCommand::start", json::required("seed", &Start::seed));
}
constexpr auto json_record(json::Tag<Allow>) {
  return json::variant_record<Allow>("PearCommand::allow",
                                     json::required("publicKeys", &Allow::publicKeys));
}
constexpr auto json_record(json::Tag<Connect>) {
  return json::variant_record<Connect>("PearCommand::connect",
                                       json::required("publicKey", &Connect::publicKey));
}
constexpr auto json_record(json::Tag<CancelConnect>) {
  return json::variant_record<CancelConnect>(
      "PearCommand::cancel-connect", json::required("publicKey", &CancelConnect::publicKey));
}
constexpr auto json_record(json::Tag<Send>) {
  return json::variant_record<Send>("PearCommand::send", json::required("id", &Send::id),
                                    json::required("data", &Send::data));
}
constexpr auto json_record(json::Tag<Close>) {
  return json::variant_record<Close>("PearCommand::close", json::required("id", &Close::id));
}
constexpr auto json_record(json::Tag<Stop>) {
  return json::variant_record<Stop>("PearCommand::stop");
}
}  // namespace command

namespace event {
constexpr auto json_record(json::Tag<Booted>) {
  return json::variant_record<Booted>("PearEvent::booted");
}
constexpr auto json_record(json::Tag<Ready>) {
  return json::variant_record<Ready>("PearEvent::ready",
                                     json::required("publicKey", &Ready::publicKey));
}
constexpr auto json_record(json::Tag<Connected>) {
  return json::variant_record<Connected>("PearEvent::connected",
                                         json::required("id", &Connected::id),
                                         json::required("publicKey", &Connected::publicKey),
                                         json::required("client", &Connected::client));
}
constexpr auto json_record(json::Tag<Frame>) {
  return json::variant_record<Frame>("PearEvent::frame", json::required("id", &Frame::id),
                                     json::required("data", &Frame::data));
}
constexpr auto json_record(json::Tag<Disconnected>) {
  return json::variant_record<Disconnected>("PearEvent::disconnected",
                                            json::required("id", &Disconnected::id),
                                            json::required("publicKey", &Disconnected::publicKey));
}
constexpr auto json_record(json::Tag<ConnectionError>) {
  return json::variant_record<ConnectionError>(
      "PearEvent::connection-error", json::optional("id", &ConnectionError::id),
      json::optional("publicKey", &ConnectionError::publicKey),
      json::required("message", &ConnectionError::message));
}
constexpr auto json_record(json::Tag<Error>) {
  return json::variant_record<Error>("PearEvent::error",
                                     json::required("message", &Error::message));
}
constexpr auto json_record(json::Tag<Stopped>) {
  return json::variant_record<Stopped>("PearEvent::stopped");
}
}  // namespace event

void serialize_pear_command_to(const PearCommand& command, std::string& out) {
  json::write_tagged(command, out);
}

std::string serialize_pear_command(const PearCommand& command) {
  std::string out;
  serialize_pear_command_to(command, out);
  return out;
}

Result<PearEvent> pear_event_from_json_line(std::string_view line) {
  return json::tagged_from_text<PearEvent>(line);
}

std::string encode_pear_data(std::string_view text) { return base64_encode(as_bytes(text)); }

Result<std::string> decode_pear_data(std::string_view data) {
  auto bytes = base64_decode(data);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::string text(as_chars(*bytes));
  if (!utf8_is_valid(text)) return fail("frame data is not UTF-8 text");
  return text;
}

}  // namespace vyr_core::sync::pear
