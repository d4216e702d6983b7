/*
 * Brings a data folder up in dependency order and hands back the pieces a sync server needs. The
 * identity comes first because its device id goes into both the clock and the context; the event
 * store follows, since the clock also needs its highest stamp. A failure in the identity, event
 * store, arrivals or blob step returns at once with that step's error, while pairings and peers
 * fall back to empty lists.
 */
#include "sync/server/server_start.h"

#include <atomic>
#include <utility>

#include "profile/pairings.h"
#include "storage/compaction.h"
#include "storage/eventlog.h"
#include "storage/stored_hlc.h"
#include "sync/blobs/blob_housekeeping.h"
#include "wall_clock.h"

namespace vyr_core::sync {
namespace {

constexpr std::size_t kSyncEventCapacity = 256;
constexpr std::size_t kEventBusCapacity = 256;
constexpr std::size_t kBlobRequestCapacity = 64;

}  // namespace

Result<ServerStart> open_server_start(ServerStartInputs in) {
  remove_stale_temp_files(in.root, now_unix_ms());
  DataDirPaths paths = data_dir_paths_new(in.root);
  auto identity = load_or_create_identity(paths.identity, in.device_name);
  if (!identity) return std::unexpected(std::move(identity.error()));
  // A failed load is not returned here: the result is kept and turned into an empty list further
  // down, so start-up continues with no pairings or peers.
  auto pairings = load_pairing_file(paths.pairings);
  auto peers = load_peer_file(paths.peers);
  auto event_log = storage::event_store_open(paths.events);
  if (!event_log) return std::unexpected(std::move(event_log.error()));
  if (auto r = storage::event_store_open_arrivals(**event_log, in.root); !r)
    return std::unexpected(std::move(r.error()));
  if (in.compact_logs) storage::compact_event_logs(**event_log);
  auto blob_dir = sweep_stale_blob_parts(paths.blobs);
  if (!blob_dir) return std::unexpected(std::move(blob_dir.error()));
  // Must come before the context is built, because event_log is moved into it and could no longer
  // be read for its highest stamp.
  auto clock =
      std::make_shared<HlcClock>(identity->deviceId, storage::highest_stored_hlc(**event_log));
  // The device id is copied, not moved, since the whole identity is still to be returned; the
  // device name can be moved because load_or_create_identity has already used it.
  auto context = std::make_shared<SyncServerContext>(SyncServerContext{
      .local_device_id = identity->deviceId,
      .local_device_name = std::move(in.device_name),
      .pairings_path = paths.pairings,
      .pairings = std::make_shared<runtime::RwLock<std::vector<Pairing>>>(
          pairings ? std::move(*pairings) : std::vector<Pairing>{}),
      .event_log = std::move(*event_log),
      .clock = std::move(clock),
      .sync_events = runtime::BroadcastSender<storage::SyncEvent>(kSyncEventCapacity),
      .event_bus = runtime::BroadcastSender<ChatEventWire>(kEventBusCapacity),
      .blob_dir = std::move(*blob_dir),
      .file_download_limit =
          std::make_shared<std::atomic<std::uint64_t>>(in.file_download_limit_bytes),
      .blob_download_requests = runtime::BroadcastSender<BlobDownloadRequest>(kBlobRequestCapacity),
      .status = new_server_status(std::move(in.initial_status)),
      .pending_pair_requests = std::make_shared<PendingPairRequests>(),
      .shared_state = new_sync_shared_state(in.discoverable),
      .live_registry = std::make_shared<LiveConnectionRegistry>(),
  });
  return ServerStart{.paths = std::move(paths),
                     .identity = std::move(*identity),
                     .peers = peers ? std::move(*peers) : std::vector<OutboundPeer>{},
                     .context = std::move(context)};
}

}  // namespace vyr_core::sync
