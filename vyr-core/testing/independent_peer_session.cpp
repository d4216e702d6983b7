/*
 * Prepares a data folder for one sync session and runs that session: it sweeps the blob folder,
 * opens the event store, adds or updates the peer in the peer list, saves the list and hands
 * everything to run_sync_client_session in a context of its own. A preparing step that fails
 * returns its error at once, so the session starts only after all of them succeeded.
 */
#include "independent_peer_session.h"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "profile/data_dir.h"
#include "profile/peers.h"
#include "profile/settings.h"
#include "storage/eventlog.h"
#include "sync/blobs/blob_housekeeping.h"
#include "sync/client/client_context.h"
#include "sync/client/client_session.h"
#include "wall_clock.h"

namespace vyr_core::testing {

using sync::BlobCommand;
using sync::PearConnector;
using sync::SyncClientContext;

boost::asio::awaitable<Result<>> run_independent_peer_session(IndependentPeerSession s) {
  DataDirPaths paths = data_dir_paths_new(s.data_dir);
  auto blobs = sync::sweep_stale_blob_parts(paths.blobs);
  if (!blobs) co_return std::unexpected(std::move(blobs.error()));
  auto log = storage::event_store_open(paths.events);
  if (!log) co_return std::unexpected(std::move(log.error()).context("open events"));
  auto loaded = load_peer_file(paths.peers);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()).context("load peers"));
  std::vector<OutboundPeer> peers = std::move(*loaded);
  OutboundPeer* entry = nullptr;
  // The loop doesn't stop at a match, so if an id occurs twice the last entry is used.
  for (OutboundPeer& p : peers) {
    if (p.id == s.peer_id) entry = &p;
  }
  if (!entry) {
    OutboundPeer added;
    added.id = s.peer_id;
    added.label = s.peer_id;
    added.createdAt = now_unix_ms();
    peers.push_back(std::move(added));
    // The pointer is taken after push_back, which may move the elements to new memory.
    entry = &peers.back();
  }
  entry->host = s.host;
  entry->port = s.port;
  entry->secretB64 = s.secret_b64;
  // The stored entry keeps the configured endpoint; the session dials the given one.
  OutboundPeer peer = *entry;
  if (auto saved = save_peer_file(paths.peers, peers); !saved) {
    co_return std::unexpected(std::move(saved.error()).context("save peers"));
  }
  auto ctx = std::make_shared<SyncClientContext>(SyncClientContext{
      .device_id = std::move(s.device_id),
      .device_name = std::move(s.device_name),
      .peers_path = paths.peers,
      .event_log = std::move(*log),
      .sync_events = runtime::BroadcastSender<storage::SyncEvent>(256),
      .clock = std::make_shared<HlcClock>(std::string(), std::nullopt),
      .event_bus = runtime::BroadcastSender<ChatEventWire>(1024),
      .blob_dir = paths.blobs,
      .download_limit =
          std::make_shared<std::atomic<std::uint64_t>>(kDefaultAutomaticFileDownloadLimitBytes),
      .blob_commands = runtime::BroadcastSender<BlobCommand>(64),
      .peers = std::make_shared<runtime::RwLock<std::vector<OutboundPeer>>>(std::move(peers)),
      .transport_mode =
          std::make_shared<runtime::RwLock<SyncTransportMode>>(SyncTransportMode::localOnly),
      .pear_hub = std::make_shared<runtime::RwLock<std::shared_ptr<PearConnector>>>(),
      .time = &system_clock(),
      .timings = {},
  });
  // The clock above was built with an empty id, because s.device_id had by then been moved into
  // the context. It is replaced here, with the id read back from the context, before the session
  // starts.
  ctx->clock = std::make_shared<HlcClock>(ctx->device_id, std::nullopt);
  co_return co_await sync::run_sync_client_session(ctx, std::move(peer));
}

}  // namespace vyr_core::testing
