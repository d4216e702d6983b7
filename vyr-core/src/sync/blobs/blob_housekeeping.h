#pragma once
// Housekeeping of blob transfers: what keeps a sync session's downloads honest, and the
// start-up sweep of the blob folder.
//
// Each session (server and client side alike) owns a table of the blobs it is receiving,
// a fetch back-off and two exclusion sets, all touched only by its own task, so nothing
// here locks. The stall sweep drops transfers that stopped delivering, tells the
// interface ("blob-failed") and backs the hash off; an abort drops one transfer at once
// after a bad chunk; the request filter picks which missing blobs may be asked for now.
// The server and client forms of the sweep and the abort behave identically; they differ
// only in the log target.
//
// The start-up sweep runs once per start, before any session exists: it creates the blob
// folder and deletes transfer temporaries (".incoming_<uuid>.part") that a previous run
// left behind more than a day ago.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "runtime/broadcast.h"
#include "storage/sync_events.h"
#include "sync/blobs/blob_refs.h"
#include "sync/blobs/blob_transfer.h"
#include "wall_clock.h"

namespace vyr_core::sync {

// A session's downloads in progress, by hash; at most one per hash. Erasing an entry
// discards its transfer, deleting the temporary file unless it was committed.
using IncomingTransfers = std::map<std::string, IncomingBlob, std::less<>>;
// Hashes a session keeps out of its requests (reported missing by the peer, cancelled by
// the user).
using BlobHashSet = std::set<std::string, std::less<>>;

// The process's channel of sync events to the interface, as blob housekeeping sees it.
class BlobEventSender {
 public:
  virtual ~BlobEventSender() = default;
  // Sends the "blob-failed" sync event {hash, reason} without blocking; false when nobody
  // listens, which every caller here ignores.
  virtual bool send_blob_failed(const std::string& hash, const std::string& reason) = 0;
};

// The one implementation: "blob-failed" on the process's sync-event channel.
class BroadcastBlobEvents final : public BlobEventSender {
 public:
  explicit BroadcastBlobEvents(runtime::BroadcastSender<storage::SyncEvent> sender)
      : sender_(std::move(sender)) {}
  bool send_blob_failed(const std::string& hash, const std::string& reason) override {
    return sender_.send(storage::sync_event_blob_failed(hash, reason));
  }

 private:
  runtime::BroadcastSender<storage::SyncEvent> sender_;
};

// Idle times after which a transfer counts as stalled: a peer on this device (loopback,
// the transport bridge) may be slow to relay, so it gets longer.
inline constexpr std::chrono::seconds kStallTimeout{60};
inline constexpr std::chrono::seconds kLoopbackStallTimeout{180};

// Transfer temporaries older than this are left over from an earlier run.
inline constexpr std::chrono::hours kStaleIncomingAge{24};

// Drops, in table order, every transfer idle for at least `idle_timeout`: publishes
// "blob-failed" with the reason "no data for <timeout>s", logs a warning with the bytes
// received and the whole seconds idle, records a fetch failure for the hash and discards
// the transfer. Never fails. Logged under vyr_core::sync::server resp. ::client.
void sweep_stalled_incoming_blobs(IncomingTransfers& transfers, std::chrono::seconds idle_timeout,
                                  BlobEventSender& events, BlobFetchBackoff& backoff);
void sweep_stalled_incoming_blobs_client(IncomingTransfers& transfers,
                                         std::chrono::seconds idle_timeout, BlobEventSender& events,
                                         BlobFetchBackoff& backoff);

// Discards the hash's transfer, if any, and publishes "blob-failed" with the reason in
// every case. Logs nothing and leaves the back-off alone: a bad chunk is not a stall.
void abort_incoming_blob_transfer(BlobEventSender& events, IncomingTransfers& transfers,
                                  std::string_view hash, std::string_view reason);
void abort_incoming_blob_transfer_client(BlobEventSender& events, IncomingTransfers& transfers,
                                         std::string_view hash, std::string_view reason);

// The candidates that may be requested now, in the given order, at most `limit`: those
// whose hash is neither in transfer, reported missing by the peer, cancelled by the user,
// nor held back by the back-off. Only the hash is tested.
std::vector<MissingBlob> filter_requestable_blob_refs(std::vector<MissingBlob> candidates,
                                                      const IncomingTransfers& transfers,
                                                      const BlobHashSet& peer_missing,
                                                      const BlobHashSet& user_cancelled,
                                                      const BlobFetchBackoff& backoff,
                                                      std::size_t limit);

// The start-up sweep: creates the folder with its parents (error "create <quoted path>"),
// then deletes the ".incoming_...part" files last modified more than kStaleIncomingAge
// before `clock`'s wall time. Listing and deletion errors are ignored. Returns the folder,
// the handle the sessions and commands then share. The two names are the desktop's and
// the server daemon's; they behave the same.
Result<std::filesystem::path> sweep_stale_blob_parts(const std::filesystem::path& blob_dir,
                                                     const Clock& clock = system_clock());
Result<std::filesystem::path> remove_stale_incoming_parts(const std::filesystem::path& blob_dir,
                                                          const Clock& clock = system_clock());

}  // namespace vyr_core::sync
