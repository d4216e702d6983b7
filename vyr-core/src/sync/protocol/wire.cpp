#include "sync/protocol/wire.h"

#include <utility>

#include "json/record.h"
#include "json/tagged.h"

namespace vyr_core::sync {
namespace wire {

// The field tables: declaration order is the written order and the array form's order.
// An "empty default" text is `defaulted(...).omit_when_empty()`; sinceHlc declares its
// absence as a default so that a short array form still leaves it out.

constexpr auto json_record(json::Tag<Challenge>) {
  return json::variant_record<Challenge>(
      "WireMessage::Challenge", json::required("nonce", &Challenge::nonce),
      json::defaulted("transport", &Challenge::transport).omit_when_empty());
}
constexpr auto json_record(json::Tag<Hello>) {
  return json::variant_record<Hello>(
      "WireMessage::Hello", json::required("deviceId", &Hello::deviceId),
      json::defaulted("deviceName", &Hello::deviceName).omit_when_empty(),
      json::required("auth", &Hello::auth),
      json::defaulted("transport", &Hello::transport).omit_when_empty(),
      json::defaulted("clientNonce", &Hello::clientNonce).omit_when_empty(),
      json::optional("sinceHlc", &Hello::sinceHlc, std::nullopt));
}
constexpr auto json_record(json::Tag<Welcome>) {
  return json::variant_record<Welcome>("WireMessage::Welcome",
                                       json::required("deviceId", &Welcome::deviceId),
                                       json::required("name", &Welcome::name));
}
constexpr auto json_record(json::Tag<Event>) {
  return json::variant_record<Event>("WireMessage::Event", json::required("event", &Event::event));
}
constexpr auto json_record(json::Tag<Ack>) {
  return json::variant_record<Ack>("WireMessage::Ack", json::required("upToHlc", &Ack::upToHlc));
}
constexpr auto json_record(json::Tag<Error>) {
  return json::variant_record<Error>("WireMessage::Error", json::required("code", &Error::code),
                                     json::required("message", &Error::message));
}
constexpr auto json_record(json::Tag<Secure>) {
  return json::variant_record<Secure>("WireMessage::Secure", json::required("seq", &Secure::seq),
                                      json::required("data", &Secure::data));
}
constexpr auto json_record(json::Tag<BlobRequest>) {
  return json::variant_record<BlobRequest>("WireMessage::BlobRequest",
                                           json::required("hash", &BlobRequest::hash),
                                           json::required("mediaType", &BlobRequest::mediaType));
}
constexpr auto json_record(json::Tag<BlobChunk>) {
  return json::variant_record<BlobChunk>(
      "WireMessage::BlobChunk", json::required("hash", &BlobChunk::hash),
      json::required("mediaType", &BlobChunk::mediaType),
      json::required("offset", &BlobChunk::offset),
      json::required("totalSize", &BlobChunk::totalSize), json::required("data", &BlobChunk::data),
      json::required("isLast", &BlobChunk::isLast));
}
constexpr auto json_record(json::Tag<BlobMissing>) {
  return json::variant_record<BlobMissing>("WireMessage::BlobMissing",
                                           json::required("hash", &BlobMissing::hash));
}
constexpr auto json_record(json::Tag<BlobCancel>) {
  return json::variant_record<BlobCancel>("WireMessage::BlobCancel",
                                          json::required("hash", &BlobCancel::hash));
}
constexpr auto json_record(json::Tag<PairRequest>) {
  return json::variant_record<PairRequest>(
      "WireMessage::PairRequest", json::required("phoneId", &PairRequest::phoneId),
      json::required("phoneName", &PairRequest::phoneName),
      json::required("phonePubKey", &PairRequest::phonePubKey));
}
constexpr auto json_record(json::Tag<PairChallenge>) {
  return json::variant_record<PairChallenge>(
      "WireMessage::PairChallenge", json::required("desktopPubKey", &PairChallenge::desktopPubKey));
}
constexpr auto json_record(json::Tag<PairAccept>) {
  return json::variant_record<PairAccept>("WireMessage::PairAccept",
                                          json::required("nonce", &PairAccept::nonce),
                                          json::required("ciphertext", &PairAccept::ciphertext));
}
constexpr auto json_record(json::Tag<PairReject>) {
  return json::variant_record<PairReject>("WireMessage::PairReject",
                                          json::required("reason", &PairReject::reason));
}

}  // namespace wire

namespace {

constexpr std::size_t kInitialCapacity = 128;

// An Event as every writer lays it out, the tag first and the event second, read straight
// into its payload; none for any other text, which the tagged reader then reads from the
// start. Both give the same payload, since a value object keeps the later of repeated keys
// either way, and both count the frame's own object against the nesting limit.
std::optional<wire::Event> read_plain_event(std::string_view text) {
  json::TextReader r(text);
  if (r.peek() != '{' || !r.enter()) return std::nullopt;
  r.advance();
  bool first = true;
  std::string_view token;
  const auto next_key_is = [&](std::string_view key) {
    return r.next_key(first, token) == json::Step::kItem && token == key && r.colon();
  };
  if (!next_key_is(json::kTagKey) || r.peek() != '"' || !r.read_string(token) || token != "Event" ||
      !next_key_is("event"))
    return std::nullopt;
  wire::Event event;
  if (!json::read(r, event.event) || r.next_key(first, token) != json::Step::kEnd)
    return std::nullopt;
  r.leave();
  if (!r.finish()) return std::nullopt;
  return event;
}

// Appends `,"key":value` for each key and value, the value through its codec.
void append_members(std::string&) {}
template <class T, class... Rest>
void append_members(std::string& out, std::string_view key, const T& value, const Rest&... rest) {
  out += ',';
  json::write_json_string(key, out);
  out += ':';
  json::write(value, out);
  append_members(out, rest...);
}

}  // namespace

Result<WireMessage> read_wire_message_json(json::TextReader& r) {
  return json::read_tagged<WireMessage>(r);
}

Result<WireMessage> wire_message_from_json_str(std::string_view text) {
  // Events are most of what peers send and the largest to buffer: their value is read once
  // instead of being buffered as content and then converted.
  if (auto event = read_plain_event(text)) return WireMessage(std::move(*event));
  return json::tagged_from_text<WireMessage>(text);
}

Result<WireMessage> wire_message_from_json_slice(ByteView bytes) {
  // The text reader checks UTF-8 in every string it reads.
  return wire_message_from_json_str(as_chars(bytes));
}

Result<std::size_t> wire_message_tag_from_str(std::string_view tag) {
  return json::tagged_index_from_name<WireMessage>(tag);
}

std::string_view wire_message_tag(const WireMessage& m) { return json::tagged_name(m); }

void serialize_wire_message(const WireMessage& m, std::string& out) { json::write_tagged(m, out); }

void serialize_event_message(const ChatEventWire& event, std::string& out) {
  // The value form's keys in their sorted order, at both depths.
  out += R"({"type":"Event","event":{"chatId":)";
  json::write(event.chatId, out);
  append_members(out, "eventId", event.eventId);
  out += R"(,"hlc":{"logical":)";
  json::write(event.hlc.logical, out);
  append_members(out, "nodeId", event.hlc.nodeId, "physicalMs", event.hlc.physicalMs);
  out += '}';
  append_members(out, "originDevice", event.originDevice, "payload", event.payload, "profileId",
                 event.profileId, "profileName", event.profileName, "type", event.type, "v",
                 event.v);
  out += "}}";
}

std::string wire_message_to_json_string(const WireMessage& m) {
  std::string out;
  out.reserve(kInitialCapacity);
  serialize_wire_message(m, out);
  return out;
}

}  // namespace vyr_core::sync
