#pragma once
// The end of a connection that lets our last frames reach the peer. Closing a socket while
// the peer's bytes still arrive, unread, makes the kernel answer with a reset, and a reset
// can overtake the frames written just before it: the peer then sees a dropped connection
// instead of the refusal or close that says why. So: a close frame (unless one went out
// already), no more writes of ours, what the peer still sends read and discarded until it
// closes too or the linger ends, then the socket closed.

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "sync/protocol/frame_writes.h"

namespace vyr_core::sync {

// About what a peer that is still sending needs to see our close and answer it; a peer
// that never stops is cut off after it.
inline constexpr std::chrono::milliseconds kCloseLinger{2000};

// Ends the connection as above, within `linger` in all (the socket is closed at the end
// whatever happened). Never fails; the stream is unusable afterwards. Runs on the
// connection's task, with no other operation of ours pending on the stream.
boost::asio::awaitable<void> close_carefully(WebSocket& ws,
                                             boost::beast::websocket::close_reason reason,
                                             std::chrono::milliseconds linger = kCloseLinger);

}  // namespace vyr_core::sync
