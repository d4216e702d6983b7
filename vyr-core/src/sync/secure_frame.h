#pragma once
// Secure frames of wire messages: the secure channel (secure.h) applied to WireMessage.
// Sealing writes the inner message with the wire codec and wraps the sealed text in a
// Secure message; opening unwraps a received Secure message and reads the inner message
// back with the codec. An inner message is never itself a Secure, either way.
//
// Both need exclusive use of the channel and change only its counters; every error leaves
// them as they were, so a refused frame uses up no sequence number.

#include "errors.h"
#include "sync/secure.h"
#include "sync/wire.h"

namespace vyr_core::sync {

// The Secure message to send for `inner`. Errors: "secure envelopes cannot be nested",
// then those of SecureChannel::seal ("inner frame exceeds 1 MiB", ...).
Result<WireMessage> seal_secure_frame(SecureChannel& channel, const WireMessage& inner);

// The inner message of a received frame. Errors: "plaintext frame received after encrypted
// handshake" for anything but a Secure message, then those of SecureChannel::open in their
// order, the codec's decode error as it is, and "nested secure envelope rejected".
Result<WireMessage> open_secure_frame(SecureChannel& channel, WireMessage received);

}  // namespace vyr_core::sync
