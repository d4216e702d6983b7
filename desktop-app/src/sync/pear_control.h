#pragma once
// The desktop's control of the Pear transport: launching the worker when the transport mode
// needs one, publishing its hub and public key in the state, and stopping it.
//
// The worker itself is reached through the state's PearDeps. A launch holds one lock from
// the check for a running worker to the publication, so that overlapping starts launch one
// worker. A worker that failed, stopped or whose process exited counts as absent and is
// replaced by the next start.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"
#include "sync/pear/hub.h"

namespace vyr_desktop {

// Makes the transport follow `mode`: stops it for localOnly, else makes sure a worker runs.
// Errors: the seed's, the launch's, "Pear worker startup timed out" after the ready limit,
// or the readiness wait's (the worker failed or stopped); nothing is published then.
boost::asio::awaitable<vc::Result<>> start_pear_worker(std::shared_ptr<AppState> state,
                                                       vc::SyncTransportMode mode);

// Clears the hub and the key, then stops the worker (bounded by the worker's own stop).
boost::asio::awaitable<void> stop_pear_transport(std::shared_ptr<AppState> state);

// The Pear public key for a pairing record (none with localOnly), starting the worker on
// demand. Error texts: "Pear pairing requires device sync to be enabled", "Pear is not
// ready: {}", "Pear started without providing a public key".
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>>
ensure_pear_public_key(std::shared_ptr<AppState> state);

// "ws://127.0.0.1:{port}/sync" with the port the sync server listens on (from its address),
// or the settings' port when it does not listen.
using vyr_core::sync::pear::local_sync_url;

}  // namespace vyr_desktop
