#pragma once
// The two loopback bridges that let the sync server and client run unchanged over Pear
// connections, and the relay they share.
//
// Relay: every text message of the local WebSocket becomes one "send" line (binary, ping
// and pong are not forwarded); every text of the connection's frame queue becomes one
// text message. It ends when the queue ends (the worker reported "disconnected"), when a
// send to the local socket fails, or when the local side closes; then the id's entry is
// removed and "close" written. The local socket is closed without a closing handshake.
//
// Outbound (connect_via_pear): binds 127.0.0.1:0 and returns "ws://127.0.0.1:<port>/sync"
// at once; a detached task accepts one client within `loopback_open` (its peer socket must
// belong to this process), completes the WebSocket handshake, registers the connect,
// writes "allow" with every allowed key and "connect", and waits `connect` for the id.
// Its failures are logged (warn, "vyr_pear"): "Pear loopback connection failed: <why>".
//
// Inbound: a WebSocket client to the hub's local sync URL; a failure logs "connect Pear to
// local sync server: <why>" and drops the id's entry; nothing is written to the worker.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "errors.h"
#include "runtime/queue.h"
#include "sync/pear/hub.h"
#include "sync/protocol/write_batch_stream.h"

namespace vyr_core::sync::pear {

// The relay holds the texts queued behind the one it writes and sends them in one write.
using LocalWebSocket = boost::beast::websocket::stream<WriteBatchStream<boost::beast::tcp_stream>>;

boost::asio::awaitable<void> relay_pear_connection(std::shared_ptr<PearHub> hub, std::string id,
                                                   LocalWebSocket ws,
                                                   runtime::QueueReceiver<std::string> frames);

// The local socket's text messages as "send" lines until it closes or fails (success), or
// until a write to the worker fails (that error).
boost::asio::awaitable<Result<>> forward_pear_frames(std::string id, LocalWebSocket& ws,
                                                     std::shared_ptr<PearWorker> worker);

boost::asio::awaitable<void> bridge_pear_to_local_server(
    std::shared_ptr<PearHub> hub, std::string id, runtime::QueueReceiver<std::string> frames);

boost::asio::awaitable<Result<std::string>> connect_via_pear(std::shared_ptr<PearHub> hub,
                                                             std::string key);

// Whether the TCP peer of a loopback connection accepted on `local` from `remote` is a
// socket that this process holds.
bool loopback_peer_is_this_process(const boost::asio::ip::tcp::endpoint& local,
                                   const boost::asio::ip::tcp::endpoint& remote);

}  // namespace vyr_core::sync::pear
