#pragma once
// The worker's line protocol: commands go to its standard input, events come from its
// standard output, one compact JSON object per line, tagged by "type".
//
// Commands, members in this order after "type":
//   {"type":"start","seed":S}            first line after the spawn: the identity seed
//   {"type":"allow","publicKeys":[K,..]} the whole set of keys this side may connect to
//   {"type":"connect","publicKey":K}
//   {"type":"cancel-connect","publicKey":K}
//   {"type":"send","id":I,"data":D}      one sync text message towards the peer
//   {"type":"close","id":I}
//   {"type":"stop"}
// Events:
//   booted {}, ready {publicKey}, connected {id, publicKey, client: bool},
//   frame {id, data}, disconnected {id, publicKey},
//   connection-error {id?, publicKey?, message}   (optional: missing or null is absent),
//   error {message}, stopped {}
// Texts escape only the quote, the backslash and control characters, so a line never
// holds a raw line feed. Reading accepts the object form ("type" anywhere, unknown members
// skipped, a repeated member refused) and the array form [tag, field...], with white space
// around the value only and at most 127 levels of nesting.
//
// `data` is the canonical standard base64 (with "=" padding) of one WebSocket text
// message's UTF-8 bytes; decoding refuses any other form and bytes that are not UTF-8.
// Keys and identifiers are opaque texts here. Pure functions: any thread may use them.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors.h"

namespace vyr_core::sync::pear {

namespace command {
struct Start {
  std::string seed;
};
struct Allow {
  std::vector<std::string> publicKeys;
};
struct Connect {
  std::string publicKey;
};
struct CancelConnect {
  std::string publicKey;
};
struct Send {
  std::string id;
  std::string data;
};
struct Close {
  std::string id;
};
struct Stop {};
}  // namespace command

using PearCommand =
    std::variant<command::Start, command::Allow, command::Connect, command::CancelConnect,
                 command::Send, command::Close, command::Stop>;

namespace event {
struct Booted {
  friend bool operator==(const Booted&, const Booted&) = default;
};
struct Ready {
  std::string publicKey;
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct Connected {
  std::string id;
  std::string publicKey;
  bool client = false;
  friend bool operator==(const Connected&, const Connected&) = default;
};
struct Frame {
  std::string id;
  std::string data;
  friend bool operator==(const Frame&, const Frame&) = default;
};
struct Disconnected {
  std::string id;
  std::string publicKey;
  friend bool operator==(const Disconnected&, const Disconnected&) = default;
};
struct ConnectionError {
  std::optional<std::string> id;
  std::optional<std::string> publicKey;
  std::string message;
  friend bool operator==(const ConnectionError&, const ConnectionError&) = default;
};
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
struct Stopped {
  friend bool operator==(const Stopped&, const Stopped&) = default;
};
}  // namespace event

using PearEvent =
    std::variant<event::Booted, event::Ready, event::Connected, event::Frame, event::Disconnected,
                 event::ConnectionError, event::Error, event::Stopped>;

// The command's line without its line feed. Cannot fail.
std::string serialize_pear_command(const PearCommand& command);
// Appends the same text to `out`.
void serialize_pear_command_to(const PearCommand& command, std::string& out);

// One event line (without its line feed), or the JSON reader's description of the fault.
Result<PearEvent> pear_event_from_json_line(std::string_view line);
// The same for a line the caller gives up: a frame's `data` keeps the line's buffer.
Result<PearEvent> pear_event_from_owned_json_line(std::string line);

// The `data` of one text message.
std::string encode_pear_data(std::string_view text);
// The text of a `data`, or why it is no canonical base64 of UTF-8 text.
Result<std::string> decode_pear_data(std::string_view data);
// The same, decoded in the buffer of `data`, which becomes the text's.
Result<std::string> decode_owned_pear_data(std::string data);

}  // namespace vyr_core::sync::pear
