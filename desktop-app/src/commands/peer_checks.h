#pragma once
// Adding an outbound peer from another device's pairing record: the checks on the record,
// the new peer it makes, and the guarded append to the shared peer list. The interface's
// add-peer command and the command line's `pair add` share them; each words the pairing of
// this device itself its own way.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "profile/pairing_text.h"
#include "profile/peers.h"

namespace vyr_desktop {

struct AppState;

// The record's checks, in order: this device's own identifier (answered with
// `own_device_message`), a blank secret, a malformed Pear public key, neither a LAN host
// nor a Pear key, then the forms of the fields (incoming_pairing_check_fields). The first
// that fails gives its message.
std::expected<void, std::string> check_incoming_pairing(const vyr_core::IncomingPairing& p,
                                                        std::string_view own_device_id,
                                                        std::string_view own_device_message);

// The new peer for a checked record, created at `now_ms`.
vyr_core::OutboundPeer outbound_peer_from_pairing(const vyr_core::IncomingPairing& p,
                                                  std::int64_t now_ms);

// Under the shared peer list's write lock: refuses a device already in the list ("already
// syncing with that device"), appends the peer and rewrites peers.json. A failed rewrite
// answers its outermost text and leaves the appended peer in the list. Wakes nobody.
boost::asio::awaitable<std::expected<void, std::string>> add_checked_peer(
    AppState& state, vyr_core::OutboundPeer peer);

}  // namespace vyr_desktop
