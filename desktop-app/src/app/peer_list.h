#pragma once
// The state's list of outbound peers: the guarded append of a checked peer
// (profile/peer_checks.h) that the add-peer command and the command line's `pair add` share.
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "profile/peers.h"

namespace vyr_desktop {

struct AppState;

// Under the shared peer list's write lock: refuses a device already in the list ("already
// syncing with that device"), appends the peer and rewrites peers.json. A failed rewrite
// answers its outermost text and leaves the appended peer in the list. Wakes nobody.
boost::asio::awaitable<std::expected<void, std::string>> add_checked_peer(
    AppState& state, vyr_core::OutboundPeer peer);

}  // namespace vyr_desktop
