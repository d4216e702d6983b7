#pragma once
// What a running sync server shares with each of its sessions.
//
// One SyncServerContext exists per process, built at start-up and reused by every start of
// the sync server. Sessions hold it by shared pointer; it outlives them all. The
// interface's commands reach the server only through the members shared here (the shared
// state, pending pair requests, the blob download channel and the status slots).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors.h"
#include "profile/pairing_file_writer.h"
#include "profile/pairings.h"
#include "records/chat_event.h"
#include "records/hlc.h"
#include "runtime/broadcast.h"
#include "runtime/locks.h"
#include "runtime/signals.h"
#include "storage/sync_events.h"
#include "sync/blobs/blob_download_request.h"
#include "sync/server/shared_state.h"
#include "sync/session/liveness.h"
#include "wall_clock.h"

namespace vyr_core::storage {
class EventLog;
}

namespace vyr_core::sync {

// The user's answer to a waiting phone pairing request.
struct PairAcceptDecision {
  std::string payload_json;  // the compact PairingPayload of the newly saved slot
};
struct PairRejectDecision {
  std::string reason;  // sent unchanged in PairReject
};
using PairDecision = std::variant<PairAcceptDecision, PairRejectDecision>;

// Requests waiting for the user, by session id (24-character base64).
using PendingPairRequests =
    runtime::Mutex<std::unordered_map<std::string, runtime::OneshotSender<PairDecision>>>;

// The sync server's state as the status query shows it.
struct ServerStatus {
  std::shared_ptr<runtime::RwLock<std::string>> status;  // "starting", "running", ...
  std::shared_ptr<runtime::RwLock<std::optional<std::string>>> addr;
  // Why the last start failed ("bind <address>: <cause>"); none once a start succeeds.
  std::shared_ptr<runtime::RwLock<std::optional<std::string>>> error =
      std::make_shared<runtime::RwLock<std::optional<std::string>>>();
};
ServerStatus new_server_status(std::string initial);

// The server's time limits. The defaults are the protocol's; tests shrink them.
struct ServerTimings {
  std::chrono::milliseconds housekeeping_period{15'000};
  std::chrono::milliseconds revocation_period{500};
  std::chrono::seconds stall_timeout{60};
  std::chrono::seconds loopback_stall_timeout{180};
  std::chrono::milliseconds pair_decision_wait{60'000};
  std::chrono::milliseconds accept_error_pause{100};
  // From the accept to the first frame: the upgrade, the Challenge and the wait for it. A
  // device answers the Challenge at once; a silent connection is given up well before a
  // device's own connect attempt would be.
  std::chrono::milliseconds handshake_timeout{10'000};
  LivenessTimings liveness;
};

struct SyncServerContext {
  std::string local_device_id;
  std::string local_device_name;
  std::filesystem::path pairings_path;
  std::shared_ptr<runtime::RwLock<std::vector<Pairing>>> pairings;
  std::shared_ptr<storage::EventLog> event_log;
  std::shared_ptr<HlcClock> clock;
  runtime::BroadcastSender<storage::SyncEvent> sync_events;
  // Events recorded on this device, and those stored from a peer once durable.
  runtime::BroadcastSender<ChatEventWire> event_bus;
  std::filesystem::path blob_dir;
  std::shared_ptr<std::atomic<std::uint64_t>> file_download_limit;  // read at each use
  runtime::BroadcastSender<BlobDownloadRequest> blob_download_requests;
  ServerStatus status;
  std::shared_ptr<PendingPairRequests> pending_pair_requests;
  std::shared_ptr<SyncSharedState> shared_state;
  std::shared_ptr<LiveConnectionRegistry> live_registry;
  // Wall clock of every stamp check and record; monotonic clock of rate limits and stalls.
  const Clock* time = &system_clock();
  ServerTimings timings;
  // Where pairings.json is shared with other processes (the server daemon): every save
  // goes through it. None: a plain save.
  std::shared_ptr<PairingFileWriter> pairing_writer;
  // Takes in pairings.json when another process changed it since the last look (the
  // daemon's file watcher's check). Awaited before a Hello that matches no slot is refused:
  // a slot made elsewhere a moment ago would otherwise be refused until the watcher's next
  // look, and the client takes that refusal as final. None: nothing else writes the file.
  std::function<boost::asio::awaitable<void>()> reload_changed_pairings;
};

// Publishes to the interface; nobody listening is not an error.
void publish_sync_event(SyncServerContext& ctx, storage::SyncEvent event);

// Applies `change` to `list` (the context's pairings, write-locked by the caller) and saves
// the list, through the context's writer when it has one (which may first adopt a list
// that another process wrote). The bare I/O error; the change stays in memory.
Result<> save_pairing_change(SyncServerContext& ctx, std::vector<Pairing>& list,
                             const PairingChange& change);

}  // namespace vyr_core::sync
