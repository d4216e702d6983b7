#pragma once
// The server side of one sync connection, from the accepted TCP socket to its end.
//
// Handshake: WebSocket upgrade (any path; messages up to 1,433,600 bytes, one message one
// frame, no compression), a plain Challenge, then one first frame: a PairRequest goes to
// the pairing exchange, a Hello is authenticated against every stored pairing, checked for
// identity (not this device, not another device's pairing, not already live, catch-up
// clock acceptable), stamped into its pairing and answered with a sealed Welcome.
// Every refusal is an Error reply (plain before the keys exist, sealed after) and ends the
// session with success. The upgrade, the Challenge and the first frame together have
// ServerTimings::handshake_timeout; past it the session fails with "handshake timed out". Then the
// live phase: catch-up, live push both ways, blob service and reconcile, revocation watch, and the
// closing stamp of the pairing's lastSeenAt.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "errors.h"
#include "sync/server/handshake_queue.h"
#include "sync/server/ingest.h"
#include "sync/server/server_context.h"

namespace vyr_core::sync {

inline constexpr std::size_t kMaxFirstFrameBytes = 1'048'576;

// Runs one connection, holding `handshake` until its first frame. Fails only when the
// upgrade, the Challenge, the key derivation or the Welcome fails, when the handshake
// times out, or when a download the user asked for cannot begin.
boost::asio::awaitable<Result<>> serve_sync_connection(std::string peer,
                                                       std::shared_ptr<SyncServerContext> ctx,
                                                       boost::asio::ip::tcp::socket socket,
                                                       boost::asio::ip::address peer_ip,
                                                       HandshakeSlot handshake);

// The live phase after the Welcome; `since` is the Hello's catch-up stamp. Holds `live`
// until it ends.
// `bus` and `downloads` were subscribed before the Welcome went out, so that nothing
// published once the peer can see it is welcomed is lost.
boost::asio::awaitable<Result<>> run_live_session(
    ServerSessionState& s, runtime::BroadcastReceiver<ChatEventWire> bus,
    runtime::BroadcastReceiver<BlobDownloadRequest> downloads, std::optional<HlcTimestamp> since,
    boost::asio::ip::address peer_ip);

}  // namespace vyr_core::sync
