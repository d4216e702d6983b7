#pragma once
// The sync protocol's messages and their JSON text.
//
// Every WebSocket text frame of a sync connection holds one message, and so does the
// plaintext sealed inside each Secure message: one compact JSON object whose first member
// "type" names the variant, then the variant's fields in declaration order, e.g.
//   {"type":"Error","code":"bad_auth","message":"HMAC mismatch"}
//   {"type":"Hello","deviceId":"d","auth":"…","transport":"psk-aead-v1","sinceHlc":null}
// Writing: texts escape only the quote, the backslash and control characters; a stamp is
// {"physicalMs":..,"logical":..,"nodeId":..}; the free value of Event.event is written with
// its object keys sorted at every depth. The texts marked "empty default" below are left
// out when empty; Hello.sinceHlc is always written, null when absent.
//
// Reading (json/tagged.h): the tag may stand anywhere among the members and is judged when
// met; unknown members are kept until the variant is known and then dropped, but must be
// valid JSON; a field given twice is refused; the first missing required field in
// declaration order is named; an empty-default text reads as "" when missing and refuses
// null, sinceHlc reads as absent when missing or null. The array form ["Variant", field...]
// is accepted too (never written). Integers must be JSON integers of the field's width.
// Event.event takes any JSON value, null included, keeping the later of repeated keys.
// Nesting is limited to 127 levels including the frame's own object. Only JSON white space
// may follow the message. Errors met while the text is read end with " at line L column C";
// those of the variant's fields carry no position.
//
// The codec judges no value: no base64, sizes, transports or clock rules; the handshake,
// the secure channel and the sessions do. It holds no state: any thread may use it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bytes.h"
#include "errors.h"
#include "json/payload.h"
#include "json/read.h"
#include "json/value.h"
#include "records/chat_event.h"
#include "records/hlc.h"

namespace vyr_core::sync {

// The variants, in their fixed order (index 0 to 14). A namespace of their own, since
// `Error` and `Event` would clash with names of the sync layer.
namespace wire {

struct Challenge {
  std::string nonce;      // standard base64 of 16 random bytes
  std::string transport;  // empty default; the server sends "psk-aead-v1"
  friend bool operator==(const Challenge&, const Challenge&) = default;
};
struct Hello {
  std::string deviceId;
  std::string deviceName;                // empty default
  std::string auth;                      // the handshake MAC, standard base64
  std::string transport;                 // empty default
  std::string clientNonce;               // empty default; standard base64 of 32 random bytes
  std::optional<HlcTimestamp> sinceHlc;  // catch-up watermark
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct Welcome {
  std::string deviceId;
  std::string name;
  friend bool operator==(const Welcome&, const Welcome&) = default;
};
struct Event {
  // A chat event's value form, not checked here: kept as the text it was read from when
  // that text is exactly what the writer writes (json/payload.h), so that a received event
  // reaches its record without a value tree; a value otherwise.
  json::Payload event;
  friend bool operator==(const Event&, const Event&) = default;
};
struct Ack {
  HlcTimestamp upToHlc;
  friend bool operator==(const Ack&, const Ack&) = default;
};
struct Error {
  std::string code;  // snake_case, such as "bad_hello"
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
struct Secure {
  std::uint64_t seq = 0;
  std::string data;  // standard base64 of the sealed inner message
  friend bool operator==(const Secure&, const Secure&) = default;
};
struct BlobRequest {
  std::string hash;
  std::string mediaType;
  friend bool operator==(const BlobRequest&, const BlobRequest&) = default;
};
struct BlobChunk {
  std::string hash;
  std::string mediaType;
  std::uint32_t offset = 0;
  std::uint32_t totalSize = 0;
  std::string data;  // standard base64 of the chunk's bytes
  bool isLast = false;
  friend bool operator==(const BlobChunk&, const BlobChunk&) = default;
};
struct BlobMissing {
  std::string hash;
  friend bool operator==(const BlobMissing&, const BlobMissing&) = default;
};
struct BlobCancel {
  std::string hash;
  friend bool operator==(const BlobCancel&, const BlobCancel&) = default;
};
struct PairRequest {
  std::string phoneId;
  std::string phoneName;
  std::string phonePubKey;
  friend bool operator==(const PairRequest&, const PairRequest&) = default;
};
struct PairChallenge {
  std::string desktopPubKey;
  friend bool operator==(const PairChallenge&, const PairChallenge&) = default;
};
struct PairAccept {
  std::string nonce;
  std::string ciphertext;
  friend bool operator==(const PairAccept&, const PairAccept&) = default;
};
struct PairReject {
  std::string reason;
  friend bool operator==(const PairReject&, const PairReject&) = default;
};

}  // namespace wire

using WireMessage =
    std::variant<wire::Challenge, wire::Hello, wire::Welcome, wire::Event, wire::Ack, wire::Error,
                 wire::Secure, wire::BlobRequest, wire::BlobChunk, wire::BlobMissing,
                 wire::BlobCancel, wire::PairRequest, wire::PairChallenge, wire::PairAccept,
                 wire::PairReject>;

// Reads one message at the reader's position; what may follow is the caller's business.
Result<WireMessage> read_wire_message_json(json::TextReader& r);
// One whole frame text; after the message only white space ("trailing characters").
Result<WireMessage> wire_message_from_json_str(std::string_view text);
// The same over bytes (an opened Secure plaintext); invalid UTF-8 in a string fails with
// "invalid unicode code point".
Result<WireMessage> wire_message_from_json_slice(ByteView bytes);

// The variant index (0 to 14) of a tag text, or the unknown-variant error.
Result<std::size_t> wire_message_tag_from_str(std::string_view tag);
// The tag text of the variant a message holds.
std::string_view wire_message_tag(const WireMessage& m);

// Appends the message's compact JSON text. Cannot fail.
void serialize_wire_message(const WireMessage& m, std::string& out);
// Appends the text of the Event carrying a stored event, the same bytes as for
// wire::Event{chat_event_wire_to_json_value(event)}, written straight from the record.
void serialize_event_message(const ChatEventWire& event, std::string& out);
// The message's JSON text, built in a buffer that starts with 128 bytes.
std::string wire_message_to_json_string(const WireMessage& m);

}  // namespace vyr_core::sync
