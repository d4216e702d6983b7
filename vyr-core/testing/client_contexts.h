#pragma once
// A client device's context for tests and benchmarks, in one place: a device of its own
// (a store, bus and blob folder in its folder), or the client half of a device that is also
// a server (on that server's store, clock and channels, as the desktop's is). Either way
// with an empty peer list, the local transport and no Pear worker.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "profile/peers.h"
#include "storage/eventlog.h"
#include "sync/client/client_context.h"
#include "sync/client_beside_server.h"
#include "sync/server/server_context.h"
#include "wall_clock.h"

namespace vyr_core::testing {

// A device of its own in `dir` (its peers.json, events/ and blobs/), named "Laptop".
// `notices`: how many interface notices may wait for a slow listener.
inline std::shared_ptr<sync::SyncClientContext> client_context_in(const std::filesystem::path& dir,
                                                                  const Clock* time,
                                                                  std::string device_id,
                                                                  std::size_t notices = 256) {
  std::filesystem::create_directories(dir / "blobs");
  auto clock = std::make_shared<HlcClock>(device_id, std::nullopt);
  return std::make_shared<sync::SyncClientContext>(sync::SyncClientContext{
      .device_id = std::move(device_id),
      .device_name = "Laptop",
      .peers_path = dir / "peers.json",
      .event_log = storage::event_store_open(dir / "events").value(),
      .sync_events = runtime::BroadcastSender<storage::SyncEvent>(notices),
      .clock = std::move(clock),
      .event_bus = runtime::BroadcastSender<ChatEventWire>(64),
      .blob_dir = dir / "blobs",
      .download_limit = std::make_shared<std::atomic<std::uint64_t>>(1'000'000),
      .blob_commands = runtime::BroadcastSender<sync::BlobCommand>(16),
      .peers = std::make_shared<runtime::RwLock<std::vector<OutboundPeer>>>(),
      .transport_mode =
          std::make_shared<runtime::RwLock<SyncTransportMode>>(SyncTransportMode::localOnly),
      .pear_hub = std::make_shared<runtime::RwLock<std::shared_ptr<sync::PearConnector>>>(),
      .time = time,
      .timings = {},
  });
}

// The client half of the device whose server context is `server`, named by its id, its
// peers.json at `peers_path`.
inline std::shared_ptr<sync::SyncClientContext> client_context_beside(
    const sync::SyncServerContext& server, std::string device_id,
    std::filesystem::path peers_path) {
  std::string name = device_id;
  return sync::sync_client_context_beside(
      server, std::move(device_id), std::move(name), std::move(peers_path),
      std::make_shared<runtime::RwLock<std::vector<OutboundPeer>>>(),
      std::make_shared<runtime::RwLock<SyncTransportMode>>(SyncTransportMode::localOnly),
      std::make_shared<runtime::RwLock<std::shared_ptr<sync::PearConnector>>>());
}

}  // namespace vyr_core::testing
