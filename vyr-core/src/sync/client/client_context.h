#pragma once
// What the outbound half of synchronisation shares: the discovery supervisor, every peer
// supervisor and every client session borrow the one context of the process. The context
// is never replaced while the process runs; only its three locked slots change. Each lock
// is taken for one read or one change and released before any network, timer or other
// lock wait; nobody holds two of them at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "profile/peers.h"
#include "profile/settings.h"
#include "records/chat_event.h"
#include "records/hlc.h"
#include "runtime/broadcast.h"
#include "runtime/locks.h"
#include "storage/sync_events.h"
#include "sync/blobs/blob_download_request.h"
#include "sync/client/clock_skews.h"
#include "sync/client/sync_outcomes.h"
#include "sync/pear/connector.h"
#include "sync/session/liveness.h"
#include "wall_clock.h"

namespace vyr_core::storage {
class EventLog;
}
namespace spdlog {
class logger;
}

namespace vyr_core::sync {

inline constexpr std::string_view kClientLogTarget = "vyr_core::sync::client";
// The logger of that target.
spdlog::logger& client_log();

// One user request to fetch (cancel false) or stop fetching (cancel true) one blob; the
// server side's request type, so both halves share one type and one channel.
using BlobCommand = BlobDownloadRequest;

// The client side's time limits. The defaults are the protocol's; tests shrink them.
// The session and supervisor modules add the limits they own here.
struct ClientTimings {
  std::chrono::milliseconds handshake_timeout{30'000};
  // A peer supervisor's wait between two sessions starts here and doubles up to the cap.
  std::chrono::nanoseconds peer_backoff_initial = std::chrono::seconds(2);
  std::chrono::nanoseconds peer_backoff_max = std::chrono::seconds(30);
  std::chrono::milliseconds sweep_period{15'000};
  // Idle time after which a download counts as stalled: LAN only, or with a relay allowed.
  std::chrono::seconds stall_timeout{60};
  std::chrono::seconds relayed_stall_timeout{180};
  LivenessTimings liveness;
  // After the peer refused our events for their clocks, the session ends this long after
  // the first refusal, so that the next one offers them again: the peer's clock is not
  // known here, only that it was behind.
  std::chrono::nanoseconds skew_reoffer_period = std::chrono::minutes(5);
};

// Live sessions that lost their connection (a failed read, write or ping, or silence), by
// peer: the peer supervisor follows each with the short retry. Any thread; counts only grow.
class LostSessions {
 public:
  void add(std::string_view peer_id);
  std::uint64_t of(std::string_view peer_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t, std::less<>> counts_;
};

struct SyncClientContext {
  std::string device_id;
  std::string device_name;
  std::filesystem::path peers_path;
  std::shared_ptr<storage::EventLog> event_log;
  runtime::BroadcastSender<storage::SyncEvent> sync_events;
  std::shared_ptr<HlcClock> clock;
  runtime::BroadcastSender<ChatEventWire> event_bus;
  std::filesystem::path blob_dir;
  std::shared_ptr<std::atomic<std::uint64_t>> download_limit;  // read at each use
  runtime::BroadcastSender<BlobCommand> blob_commands;
  // The in-memory peers.json; every change is saved under the write lock.
  std::shared_ptr<runtime::RwLock<std::vector<OutboundPeer>>> peers;
  std::shared_ptr<runtime::RwLock<SyncTransportMode>> transport_mode;
  // None while the Pear worker is not running.
  std::shared_ptr<runtime::RwLock<std::shared_ptr<PearConnector>>> pear_hub;
  // Wall clock of stamps and records; monotonic clock of back-offs and stalls.
  const Clock* time = &system_clock();
  ClientTimings timings;
  // Saves the changed peer list (watermarks, names, errors); replaceable so that the sync
  // path can be measured without the file write behind every received event.
  Result<> (*save_peers)(const std::filesystem::path&,
                         const std::vector<OutboundPeer>&) = &save_peer_file;
  std::shared_ptr<LostSessions> lost_sessions = std::make_shared<LostSessions>();
  // Kept when set, for a caller that reports what a sync came to.
  std::shared_ptr<SyncOutcomes> outcomes;
  // Every session records here what it learns of a peer's clock skew (clock_skews.h).
  std::shared_ptr<PeerClockSkews> clock_skews = std::make_shared<PeerClockSkews>();
};

}  // namespace vyr_core::sync
