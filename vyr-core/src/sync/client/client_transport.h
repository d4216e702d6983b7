#pragma once
// How a client session reaches its peer: the transports of the configured mode, tried in
// order until one gives an upgraded WebSocket.
//
// Transports by mode: localOnly LAN; pearOnly Pear; localPreferred LAN then Pear;
// pearPreferred Pear then LAN. LAN needs a non-blank host and a port; Pear a public key
// and a running hub, whose loopback URL ("ws://host:port/path") is dialled like any other.
// Once a connection opens, no other transport is tried.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "errors.h"
#include "profile/peers.h"
#include "profile/settings.h"
#include "sync/client/client_context.h"
#include "sync/protocol/frame_writes.h"

namespace vyr_core::sync {

// A connected, upgraded and sync-configured WebSocket to `peer`, or "all configured
// transports failed: " and the last transport's cause ("no usable transport for this
// peer" when none could be tried). Reads the context's Pear slot once per Pear attempt.
boost::asio::awaitable<Result<std::unique_ptr<WebSocket>>> open_transport(
    std::shared_ptr<SyncClientContext> ctx, const OutboundPeer& peer, SyncTransportMode mode);

}  // namespace vyr_core::sync
