#pragma once
// Adding an outbound peer from another device's pairing record: the checks on the record and
// the new peer it makes. The interface's add-peer command and the command line's `pair add`
// share them; each words the pairing of this device itself its own way.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "profile/pairing_text.h"
#include "profile/peers.h"

namespace vyr_core {

// Exactly 64 bytes of 0-9 and a-f.
bool is_valid_pear_public_key(std::string_view key);

// The record's checks, in order: this device's own identifier (answered with
// `own_device_message`), a blank secret, a malformed Pear public key, neither a LAN host
// nor a Pear key, then the forms of the fields (incoming_pairing_check_fields). The first
// that fails gives its message.
std::expected<void, std::string> check_incoming_pairing(const IncomingPairing& p,
                                                        std::string_view own_device_id,
                                                        std::string_view own_device_message);

// The new peer for a checked record, created at `now_ms`.
OutboundPeer outbound_peer_from_pairing(const IncomingPairing& p, std::int64_t now_ms);

}  // namespace vyr_core
