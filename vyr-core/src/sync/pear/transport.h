#pragma once
// The Pear transport as the application state holds it, and the one operation that brings
// it in line with the transport mode.
//
// `pear_public_key`, `pear_hub` and `pear_worker` are all empty (no worker) or all set (a
// worker runs); the start writes them in that order, the stop empties them in that order,
// each under its own lock, never two at once. Callers never run two starts at once.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "errors.h"
#include "runtime/locks.h"
#include "runtime/sync.h"
#include "settings.h"
#include "sync/pear/hub.h"
#include "sync/pear/start.h"
#include "sync/pear/worker.h"
#include "sync/pear_connector.h"

namespace vyr_core::sync::pear {

// The hub slot that client sessions read (SyncClientContext::pear_hub, the Pear slot of
// SyncSharedState): empty while no worker runs.
using PearHubSlot = runtime::RwLock<std::shared_ptr<PearConnector>>;

struct PearTransportState {
  SidecarPaths sidecar_paths;
  std::shared_ptr<runtime::RwLock<AppSettings>> settings;
  std::shared_ptr<runtime::RwLock<SyncTransportMode>> transport_mode;
  std::shared_ptr<runtime::RwLock<std::shared_ptr<PearWorker>>> pear_worker;
  std::shared_ptr<PearHubSlot> pear_hub;
  std::shared_ptr<runtime::RwLock<std::optional<std::string>>> pear_public_key;
  // Wakes the discovery supervisor; notified to the current waiters after every start.
  std::shared_ptr<runtime::Notify> peers_changed;
  PearTimings timings;
};

// Empty slots around the given settings, mode slot, hub slot and notification.
PearTransportState new_pear_transport_state(
    SidecarPaths paths, std::shared_ptr<runtime::RwLock<AppSettings>> settings,
    std::shared_ptr<runtime::RwLock<SyncTransportMode>> transport_mode,
    std::shared_ptr<PearHubSlot> pear_hub, std::shared_ptr<runtime::Notify> peers_changed);

// Records the mode; `localOnly` stops the transport; any other mode starts a worker unless
// a live one is stored (a stored worker whose process has exited is cleared and replaced).
// On success the three slots are set and `peers_changed` notified; on failure they keep
// their values and the error is returned (the start's texts, no context added).
boost::asio::awaitable<Result<>> start_pear_worker(const PearTransportState& state,
                                                   SyncTransportMode mode);

// Empties the hub, key and worker slots and stops the worker. Never fails.
boost::asio::awaitable<void> stop_pear_transport(const PearTransportState& state);

}  // namespace vyr_core::sync::pear
