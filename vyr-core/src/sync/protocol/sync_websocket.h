#pragma once
// The WebSocket of a sync connection as both sides set it up.

#include <cstddef>

#include "sync/protocol/frame_writes.h"

namespace vyr_core::sync {

// The largest message (and so frame) either side reads or sends: 1,433,600 bytes.
inline constexpr std::size_t kMaxSyncMessageBytes = 1'433'600;

// Both sides' WebSocket limits: messages and frames up to kMaxSyncMessageBytes, one message
// one frame, a 128 KiB write buffer, and no time-outs or pings of Beast's own (the sessions
// bound their handshakes themselves, and their live loops ping and notice a silent peer).
void configure_sync_websocket(WebSocket& ws);

}  // namespace vyr_core::sync
