/*
 * Assembles the client's sync context from start-up values and the server context. Identity, peers
 * path and transport mode are copied, the peer list is moved in, and the store, clock and channels
 * come from the server.
 */
#include "sync/client_context.h"

#include <utility>

namespace vyr_core::sync {

std::shared_ptr<SyncClientContext> new_sync_client_context(const DataDirPaths& paths,
                                                           const DesktopIdentity& identity,
                                                           const AppSettings& settings,
                                                           std::vector<OutboundPeer> peers,
                                                           const SyncServerContext& server) {
  // Peers, transport mode and Pear slot each get a new lock, so code that is to see later changes
  // must use this context's locks. The Pear slot starts with a null pointer.
  return std::make_shared<SyncClientContext>(SyncClientContext{
      .device_id = identity.deviceId,
      .device_name = identity.name,
      .peers_path = paths.peers,
      .event_log = server.event_log,
      .sync_events = server.sync_events,
      .clock = server.clock,
      .event_bus = server.event_bus,
      .blob_dir = server.blob_dir,
      .download_limit = server.file_download_limit,
      .blob_commands = server.blob_download_requests,
      .peers = std::make_shared<runtime::RwLock<std::vector<OutboundPeer>>>(std::move(peers)),
      .transport_mode = std::make_shared<runtime::RwLock<SyncTransportMode>>(
          settings.syncTransportMode),
      .pear_hub = std::make_shared<runtime::RwLock<std::shared_ptr<PearConnector>>>(),
      .time = server.time,
      .timings = {},
  });
}

}  // namespace vyr_core::sync
