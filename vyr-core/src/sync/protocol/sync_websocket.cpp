/*
 * Applies the shared limits to a WebSocket. Beast's time-outs and pings form one option, so its
 * fields are filled in before set_option hands it over.
 */
#include "sync/protocol/sync_websocket.h"

namespace vyr_core::sync {

void configure_sync_websocket(WebSocket& ws) {
  namespace websocket = boost::beast::websocket;
  ws.read_message_max(kMaxSyncMessageBytes);
  ws.write_buffer_bytes(131'072);
  ws.auto_fragment(false);
  websocket::stream_base::timeout none{};
  none.handshake_timeout = websocket::stream_base::none();
  none.idle_timeout = websocket::stream_base::none();
  none.keep_alive_pings = false;
  ws.set_option(none);
}

}  // namespace vyr_core::sync
