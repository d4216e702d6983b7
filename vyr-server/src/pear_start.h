#pragma once
// The daemon's Pear transport: the worker started with this data directory's seed, its
// public key written to pear-public-key.txt (which the admin commands put into payloads),
// and, once the sync server listens, its event router put into the hub slot that client
// sessions dial through.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config.h"
#include "hooks.h"
#include "runtime/locks.h"
#include "sync/pear/connector.h"

namespace vyr_server {

using PearHubSlot = vyr_core::runtime::RwLock<std::shared_ptr<vyr_core::sync::PearConnector>>;

inline constexpr std::chrono::milliseconds kPearReadyLimit{20'000};

// None in localOnly mode (logged, nothing touched). Otherwise the running worker, ready,
// with its key stored. Errors end the daemon's start-up: a missing path, the seed file, the
// spawn, the start command, the ready wait (the worker's message, or "Pear worker startup
// timed out" after `ready_limit`; the worker is stopped) and the key file.
boost::asio::awaitable<Result<std::shared_ptr<PearWorkerHandle>>> start_daemon_pear_transport(
    Config config, std::chrono::milliseconds ready_limit = kPearReadyLimit);

// Routes the worker's connections to the daemon's own sync server and puts the hub into
// `hub_slot`. `server_addr` is the address the server bound ("a.b.c.d:port"), so that a
// configured port 0 reaches the port the server got; none when the bind failed: then
// nothing is routed (with a warning), for the configured port may be another program's.
boost::asio::awaitable<void> route_daemon_pear_connections(std::shared_ptr<PearWorkerHandle> worker,
                                                           std::shared_ptr<PearHubSlot> hub_slot,
                                                           std::optional<std::string> server_addr);

}  // namespace vyr_server
