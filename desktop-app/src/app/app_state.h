#pragma once
// The desktop's application state: one record built by set-up, shared by every command and
// by the shell's handlers for the life of the process, and the seams through which the sync
// stack and the Pear transport reach the modules that run them.
//
// Locks: the runtime's async locks (RwLock, Mutex) may be held across waits; the blocking
// ones (`prefs`, `mdns_registration`, `sync_stack`) only for a copy or a swap, never across
// a wait. The contexts of the sync server and the peer supervisor share the same objects.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/desktop_prefs.h"
#include "errors.h"
#include "profile/data_dir.h"
#include "profile/pairings.h"
#include "profile/peers.h"
#include "profile/settings.h"
#include "records/chat_event.h"
#include "records/hlc.h"
#include "runtime/broadcast.h"
#include "runtime/locks.h"
#include "runtime/shutdown.h"
#include "runtime/signals.h"
#include "runtime/task.h"
#include "storage/keystore.h"
#include "sync/client/client_context.h"
#include "sync/pear/connector.h"
#include "sync/server/server_context.h"

namespace vyr_core::storage {
class EventLog;
}

namespace vyr_desktop {

namespace vc = vyr_core;

// A running Pear worker as the transport control sees it; the worker module implements it.
class PearWorker {
 public:
  virtual ~PearWorker() = default;
  // False once its status is failed or stopped, or its process has exited: such a worker
  // counts as absent and is replaced.
  virtual bool usable() const = 0;
};

// How the transport control reaches the worker module. Every member is set by the caller.
struct PearDeps {
  // Starts the runtime with the bundle and sends the start command with the seed.
  std::function<boost::asio::awaitable<vc::Result<std::shared_ptr<PearWorker>>>(
      std::filesystem::path runtime, std::filesystem::path bundle, std::string seed)>
      launch;
  // Waits until the worker is ready: its public key, or why it failed or stopped.
  std::function<boost::asio::awaitable<vc::Result<std::string>>(std::shared_ptr<PearWorker>)>
      await_ready;
  // Sends the stop command and waits for the process to end, the two within `limit`, then
  // kills it.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<PearWorker>,
                                             std::chrono::milliseconds limit)>
      stop;
  // The hub bridging the worker's connections to the local sync server at `url`.
  std::function<std::shared_ptr<vc::sync::PearConnector>(std::shared_ptr<PearWorker>,
                                                         std::string url)>
      spawn_router;
  std::chrono::milliseconds ready_limit{20'000};
  std::chrono::milliseconds stop_limit{5'000};
};

// Holds the mDNS advertisement while it lives; dropping it withdraws the service.
using MdnsRegistration = std::shared_ptr<void>;

// How the sync stack reaches discovery and the peer supervisor.
struct SyncStackDeps {
  // Supervises the configured peers and browses mDNS until `shutdown`.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<vc::sync::SyncClientContext>,
                                             std::shared_ptr<vc::runtime::Notify>,
                                             vc::runtime::Shutdown)>
      run_peer_supervisor;
  // Registers the sync service: host, port, device id, pairing mode.
  std::function<vc::Result<MdnsRegistration>(std::string host, std::uint16_t port,
                                             std::string device_id, std::string pairing_mode)>
      announce_mdns;
  // The first LAN address, else "127.0.0.1".
  std::function<std::string()> primary_lan_host;
  // The address the sync server binds, with the settings' port.
  std::string bind_host = "0.0.0.0";
  // How long the exit waits for each sync task before aborting it.
  std::chrono::milliseconds exit_task_limit{3'000};
};

// The running LAN part of the sync stack. Dropping it without the stop sequence drops the
// signal, which the tasks read as shutdown, and detaches them.
struct SyncStackHandle {
  std::unique_ptr<vc::runtime::ShutdownSignal> shutdown;
  vc::runtime::JoinHandle<void> server_task;
  vc::runtime::JoinHandle<void> supervisor_task;
};

// A value behind a blocking reader/writer lock.
template <class T>
struct Blocking {
  explicit Blocking(T v) : value(std::move(v)) {}
  mutable std::shared_mutex mutex;
  T value;
};

template <class T>
using Shared = std::shared_ptr<vc::runtime::RwLock<T>>;

struct AppState {
  vc::DataDirPaths paths;
  std::string device_id;
  std::filesystem::path pear_runtime_path;
  std::filesystem::path pear_bundle_path;
  std::filesystem::path pear_seed_path;
  std::shared_ptr<vc::storage::EventLog> event_log;
  Shared<std::vector<vc::Pairing>> pairings;
  Shared<vc::AppSettings> settings;
  vc::runtime::BroadcastSender<vc::storage::SyncEvent> sync_events;
  Shared<std::string> advertised_host;
  std::shared_ptr<vc::HlcClock> clock;
  vc::runtime::BroadcastSender<vc::ChatEventWire> event_bus;
  std::filesystem::path blob_store;
  std::shared_ptr<std::atomic<std::uint64_t>> download_limit_bytes;
  vc::runtime::BroadcastSender<vc::sync::BlobDownloadRequest> blob_requests;
  std::shared_ptr<std::atomic<bool>> blob_gc_pending;
  // How long a scheduled collection of unused blobs waits for the rest of a burst.
  std::chrono::milliseconds blob_gc_wait{30'000};
  std::shared_ptr<vc::storage::ProtectionKeystore> keystore;
  Shared<std::string> server_status;
  Shared<std::optional<std::string>> server_addr;
  Shared<std::vector<vc::OutboundPeer>> peers;
  std::shared_ptr<vc::runtime::Notify> peers_changed;
  std::shared_ptr<vc::sync::PendingPairRequests> pending_pair_requests;
  std::shared_ptr<vc::sync::SyncSharedState> sync_shared;
  std::shared_ptr<Blocking<vc::DesktopPrefs>> prefs;
  std::shared_ptr<vc::sync::SyncServerContext> server_context;
  std::shared_ptr<vc::sync::SyncClientContext> supervisor_context;
  Shared<vc::SyncTransportMode> transport_mode;
  Shared<std::shared_ptr<vc::sync::PearConnector>> pear_hub;
  Shared<std::shared_ptr<PearWorker>> pear_worker;
  Shared<std::optional<std::string>> pear_public_key;
  std::shared_ptr<Blocking<MdnsRegistration>> mdns_registration;
  std::shared_ptr<std::mutex> sync_stack_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<SyncStackHandle>> sync_stack =
      std::make_shared<std::optional<SyncStackHandle>>();

  // Serialise overlapping restarts of the stack and overlapping launches of the worker, so
  // that two callers never leave two stacks or two workers behind.
  std::shared_ptr<vc::runtime::Mutex<int>> restart_lock =
      std::make_shared<vc::runtime::Mutex<int>>(0);
  std::shared_ptr<vc::runtime::Mutex<int>> pear_launch_lock =
      std::make_shared<vc::runtime::Mutex<int>>(0);
  // Serialises automatic backups, which may share a file name within one second.
  std::shared_ptr<vc::runtime::Mutex<int>> auto_backup_lock =
      std::make_shared<vc::runtime::Mutex<int>>(0);

  SyncStackDeps sync_deps;
  PearDeps pear_deps;
};

// Whether the sync stack runs (a handle in the slot).
bool sync_stack_running(const AppState& state);

// The preferences' close flags, copied under the lock: (closeToTray, askCloseToTray).
std::pair<bool, bool> read_close_flags(const AppState* state);

}  // namespace vyr_desktop
