#pragma once
// What outlives one sync connection: the pairing service's process-wide state, the
// registry of live peer sessions, and the server context that every session borrows.
//
// One SyncSharedState and one SyncServerContext exist per process, built at start-up and
// reused by every start of the sync server. Sessions hold the context by shared pointer;
// the context outlives them all. The interface's commands reach the server only through
// the members shared here (pair attempts, the discoverable flag, pending pair requests,
// the blob download channel and the status slots).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors.h"
#include "json/value.h"
#include "profile/pairing_file_writer.h"
#include "profile/pairings.h"
#include "records/chat_event.h"
#include "records/hlc.h"
#include "runtime/broadcast.h"
#include "runtime/locks.h"
#include "runtime/signals.h"
#include "storage/sync_events.h"
#include "sync/pear/connector.h"
#include "sync/session/pair_attempt.h"
#include "wall_clock.h"

namespace vyr_core::storage {
class EventLog;
}

namespace vyr_core::sync {

inline constexpr std::size_t kMaxPairAttempts = 100;

// The phone pairing service's state; each member behind its own fair asynchronous lock,
// never two taken at once.
struct SyncSharedState {
  explicit SyncSharedState(bool discoverable_now);

  runtime::RwLock<std::deque<PairAttempt>> pair_attempts;  // oldest first, at most 100
  runtime::RwLock<bool> discoverable;
  // Arrival instants (monotonic) of each address's recent pairing requests, oldest first.
  runtime::Mutex<std::unordered_map<std::string, std::deque<Clock::MonoTime>>> pair_rate_limiter;
  // The running Pear hub, empty until a worker start stores one (replacing an earlier one);
  // client sessions dial through it. Shared, so that the client context can hold the slot.
  std::shared_ptr<runtime::RwLock<std::shared_ptr<PearConnector>>> pear_hub =
      std::make_shared<runtime::RwLock<std::shared_ptr<PearConnector>>>();
};

std::shared_ptr<SyncSharedState> new_sync_shared_state(bool discoverable);

class LiveConnectionGuard;

// The device ids that have a live authenticated session; at most one session per id.
// Ids compare as exact bytes. The mutex is held for one insertion or removal only.
class LiveConnectionRegistry {
 public:
  bool contains(std::string_view device_id) const;

 private:
  friend class LiveConnectionGuard;
  friend std::optional<LiveConnectionGuard> register_live_connection(
      const std::shared_ptr<LiveConnectionRegistry>&, std::string_view);
  mutable std::mutex mutex_;
  std::unordered_set<std::string> ids_;
};

// Holds one id in the registry; destroying it (the session ends) frees the id.
class LiveConnectionGuard {
 public:
  LiveConnectionGuard(LiveConnectionGuard&& o) noexcept = default;
  LiveConnectionGuard& operator=(LiveConnectionGuard&& o) noexcept;
  LiveConnectionGuard(const LiveConnectionGuard&) = delete;
  LiveConnectionGuard& operator=(const LiveConnectionGuard&) = delete;
  ~LiveConnectionGuard() { release(); }

  const std::string& device_id() const { return device_id_; }

 private:
  friend std::optional<LiveConnectionGuard> register_live_connection(
      const std::shared_ptr<LiveConnectionRegistry>&, std::string_view);
  LiveConnectionGuard(std::string id, std::shared_ptr<LiveConnectionRegistry> r)
      : device_id_(std::move(id)), registry_(std::move(r)) {}
  void release() noexcept;

  std::string device_id_;
  std::shared_ptr<LiveConnectionRegistry> registry_;
};

// A guard for the id, or none when another live session already holds it.
std::optional<LiveConnectionGuard> register_live_connection(
    const std::shared_ptr<LiveConnectionRegistry>& registry, std::string_view device_id);

// A user's request to fetch (cancel false) or stop fetching (cancel true) one blob; every
// live session receives every request.
struct BlobDownloadRequest {
  std::string hash;
  std::string mediaType;
  bool cancel = false;
};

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
