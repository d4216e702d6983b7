#pragma once
// Secure frames of wire messages: the secure channel (secure.h) applied to WireMessage.
// Sealing writes the inner message with the wire codec and wraps the sealed text in a
// Secure message; opening unwraps a received Secure message and reads the inner message
// back with the codec. An inner message is never itself a Secure, either way.
//
// Both need exclusive use of the channel and change only its counters and its reused
// buffers; every error leaves the counters as they were, so a refused frame uses up no
// sequence number.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"
#include "records/chat_event.h"
#include "sync/protocol/secure.h"
#include "sync/protocol/wire.h"

namespace vyr_core::sync {

// The Secure message to send for `inner`. Errors: "secure envelopes cannot be nested",
// then those of SecureChannel::seal ("inner frame exceeds 1 MiB", ...).
Result<WireMessage> seal_secure_frame(SecureChannel& channel, const WireMessage& inner);
// Appends that message's text to `out`, the bytes wire_message_to_json_string would give,
// without a message or a text of its own in between. Errors as above; on failure `out` is
// as it was.
Result<> seal_secure_frame_append(SecureChannel& channel, const WireMessage& inner,
                                  std::string& out);
// The same for the Event frame of a stored event, its inner text written straight from the
// record (serialize_event_message). Errors: those of SecureChannel::seal.
Result<> seal_event_frame_append(SecureChannel& channel, const ChatEventWire& event,
                                 std::string& out);

// The inner message of a received frame. Errors: "plaintext frame received after encrypted
// handshake" for anything but a Secure message, then those of SecureChannel::open in their
// order, the codec's decode error as it is, and "nested secure envelope rejected".
Result<WireMessage> open_secure_frame(SecureChannel& channel, WireMessage received);

// A received frame text read as far as its envelope. A Secure message laid out as every
// writer lays it out is not copied: `data` views the text, which must outlive it. Any other
// text is read by the codec into `message`.
struct ReceivedFrame {
  std::uint64_t seq = 0;
  std::string_view data;
  std::optional<WireMessage> message;
};
// Errors: the codec's, exactly as wire_message_from_json_str gives them.
Result<ReceivedFrame> read_received_frame(std::string_view text);
// As open_secure_frame, for a frame read by read_received_frame.
Result<WireMessage> open_secure_frame(SecureChannel& channel, ReceivedFrame received);

}  // namespace vyr_core::sync
