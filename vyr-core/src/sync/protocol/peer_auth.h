#pragma once
// Small decisions that the server and client sessions share: which events a peer still
// needs, how a peer-supplied device name is cleaned, whether the device that answered is
// the one that was dialled, and how a failed session is classified and worded. All are
// pure functions: no locks, logging or I/O. Device ids compare as exact bytes.

#include <optional>
#include <string>
#include <string_view>

#include "errors.h"
#include "records/chat_event.h"
#include "records/hlc.h"

namespace vyr_core::sync {

// Whether `event` should be sent to the peer `peer_device_id`: never an event the peer
// authored (its originDevice); otherwise every event when there is no `since`, else only
// one stamped strictly after `since`.
bool event_needed_by_peer(const ChatEventWire& event, std::string_view peer_device_id,
                          const std::optional<HlcTimestamp>& since);
// The same, except that with `allow_echo` the peer's own events are selected like any
// other: catch-up of a peer that starts from nothing sends back what it once authored.
bool event_needed_by_peer_allow_echo(const ChatEventWire& event, std::string_view peer_device_id,
                                     const std::optional<HlcTimestamp>& since, bool allow_echo);

// A peer's device name trimmed of Unicode white space at both ends and cut to its first
// 80 code points (not trimmed again); none when nothing is left.
std::optional<std::string> trim_device_name_80(std::string_view name);

// Whether the device id received in the peer's Welcome is the one dialled. Errors:
// "identity_collision: peer is using this installation's device ID" when it is this
// device's own id (checked first), else "identity_mismatch: expected peer {expected},
// received {received}" when it is not the expected one.
Result<> check_peer_identity(std::string_view local_device_id, std::string_view expected_peer_id,
                             std::string_view received_device_id);

// Whether a session error means a pairing problem that retrying cannot fix: the text,
// ASCII letters folded to lower case, contains one of "identity_collision",
// "identity_mismatch", "pairing_revoked", "bad_auth", "auth_failed", "hmac mismatch" or
// "invalid pairing secret"; except a server's refusal of a duplicate live identity
// ("Another live connection is already using this device ID"), which passes once the
// server's old session is gone. A clock skew names none of them: it is retried too.
bool is_permanent_auth_failure(std::string_view error);

// The text to show for a session error: a permanent failure other than an identity
// problem (matched case-sensitively) becomes one fixed sentence asking to pair again;
// everything else is returned unchanged.
std::string describe_peer_auth_failure(std::string_view error);

// After the handshake a frame that does not read as a message is reported as "malformed
// secure envelope", whatever the reader said: its text and position are dropped.
Error malformed_secure_envelope_error(Error reading_error);

}  // namespace vyr_core::sync
