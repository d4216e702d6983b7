#pragma once
// How either side writes one wire message to its peer: one message per WebSocket text
// frame, plain before the transport keys exist and sealed into Secure frames after.
//
// Every function here writes through the session's own stream and channel, which only
// the session's task touches; each frame is written whole before the call goes on.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "errors.h"
#include "records/chat_event.h"
#include "sync/protocol/frame_writes.h"
#include "sync/protocol/secure.h"
#include "sync/protocol/wire.h"

namespace vyr_core::sync {

// g++ 12 mishandles class temporaries inside a co_await expression (destroying them
// twice or too late): callers build messages as named locals and pass those; texts that
// the senders copy are taken as views.
//
// The message as one plain text frame.
boost::asio::awaitable<Result<>> send_plain_message(WebSocket& ws, const WireMessage& message);

// A plain Error reply; a failed send is dropped (the caller refuses the peer anyway).
boost::asio::awaitable<void> send_plain_error(WebSocket& ws, std::string_view code,
                                              std::string_view message);
// Seals `inner` and sends the Secure frame. Errors: the sealing's, then the send's. The
// channel's send number is spent once sealing succeeded, even when the send then fails.
// With `more`, the caller writes another frame next, before it waits on anything else, and
// the frame is held for that write when it fits (frame_writes.h).
boost::asio::awaitable<Result<>> send_secure_frame(WebSocket& ws, SecureChannel& channel,
                                                   const WireMessage& inner, bool more = false);
// The same for the Event frame of a stored event, written straight from the record.
boost::asio::awaitable<Result<>> send_event_frame(WebSocket& ws, SecureChannel& channel,
                                                  const ChatEventWire& event);
// A sealed Error reply; a failed send is dropped.
boost::asio::awaitable<void> send_sealed_error(WebSocket& ws, SecureChannel& channel,
                                               std::string_view code, std::string_view message);

}  // namespace vyr_core::sync
