/*
 * Builds the client's sync context out of a running server context. The first function takes the
 * parts the client shares with other holders as ready-made locks; the second wraps plain start-up
 * values in new locks and passes them to the first. The list of what is taken from the server
 * therefore stands in one place.
 */
#include "sync/client_beside_server.h"

#include <utility>

namespace vyr_core::sync {

std::shared_ptr<SyncClientContext> sync_client_context_beside(
    const SyncServerContext& server, std::string device_id, std::string device_name,
    std::filesystem::path peers_path,
    std::shared_ptr<runtime::RwLock<std::vector<OutboundPeer>>> peers,
    std::shared_ptr<runtime::RwLock<SyncTransportMode>> transport_mode,
    std::shared_ptr<runtime::RwLock<std::shared_ptr<PearConnector>>> pear_hub) {
  // make_shared cannot take designated initializers itself, so a temporary is built and handed
  // over. The designators must keep the order in which the struct declares its members. Two server
  // members change name on the way: file_download_limit and blob_download_requests.
  return std::make_shared<SyncClientContext>(SyncClientContext{
      .device_id = std::move(device_id),
      .device_name = std::move(device_name),
      .peers_path = std::move(peers_path),
      .event_log = server.event_log,
      .sync_events = server.sync_events,
      .clock = server.clock,
      .event_bus = server.event_bus,
      .blob_dir = server.blob_dir,
      .download_limit = server.file_download_limit,
      .blob_commands = server.blob_download_requests,
      .peers = std::move(peers),
      .transport_mode = std::move(transport_mode),
      .pear_hub = std::move(pear_hub),
      .time = server.time,
      .timings = {},
  });
}

std::shared_ptr<SyncClientContext> new_sync_client_context(const DataDirPaths& paths,
                                                           const DesktopIdentity& identity,
                                                           const AppSettings& settings,
                                                           std::vector<OutboundPeer> peers,
                                                           const SyncServerContext& server) {
  // The transport mode is copied into its lock here, so a later change to `settings` does not
  // reach the context. The last lock exists from the start but holds a null pointer.
  return sync_client_context_beside(
      server, identity.deviceId, identity.name, paths.peers,
      std::make_shared<runtime::RwLock<std::vector<OutboundPeer>>>(std::move(peers)),
      std::make_shared<runtime::RwLock<SyncTransportMode>>(settings.syncTransportMode),
      std::make_shared<runtime::RwLock<std::shared_ptr<PearConnector>>>());
}

}  // namespace vyr_core::sync
