#pragma once
// The client half of one device's sync, built beside its server half: the two share one
// store, one clock and one set of channels, so that what either half stores or announces is
// the other's at once. Neither half knows the other; this is where they are joined.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "profile/data_dir.h"
#include "profile/identity.h"
#include "profile/peers.h"
#include "profile/settings.h"
#include "runtime/locks.h"
#include "sync/client/client_context.h"
#include "sync/pear/connector.h"
#include "sync/server/server_context.h"

namespace vyr_core::sync {

// A client context on `server`'s event log, clock, sync events, event bus, blob
// folder, download limit, blob commands and clocks, with the caller's peer list, transport
// mode and Pear slot (shared with whoever else holds them).
std::shared_ptr<SyncClientContext> sync_client_context_beside(
    const SyncServerContext& server, std::string device_id, std::string device_name,
    std::filesystem::path peers_path,
    std::shared_ptr<runtime::RwLock<std::vector<OutboundPeer>>> peers,
    std::shared_ptr<runtime::RwLock<SyncTransportMode>> transport_mode,
    std::shared_ptr<runtime::RwLock<std::shared_ptr<PearConnector>>> pear_hub);

// The process's one client context. Identity and peers are this installation's (loaded
// from `paths`); the transport mode is the settings' at start-up. The event log, clock,
// sync events, event bus, blob folder, download limit and blob commands are the server
// context's own, shared, so both halves of sync see one store and one set of channels.
// No Pear hub yet: the worker's start-up fills that slot.
std::shared_ptr<SyncClientContext> new_sync_client_context(const DataDirPaths& paths,
                                                           const DesktopIdentity& identity,
                                                           const AppSettings& settings,
                                                           std::vector<OutboundPeer> peers,
                                                           const SyncServerContext& server);

}  // namespace vyr_core::sync
