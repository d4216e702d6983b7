#pragma once
// The daemon's Pear transport: the worker started with this data directory's seed, its
// public key written to pear-public-key.txt (which the admin commands put into payloads),
// and its event router put into the hub slot that client sessions dial through.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config.h"
#include "hooks.h"
#include "runtime/locks.h"
#include "sync/pear_connector.h"

namespace vyr_server {

using PearHubSlot = vyr_core::runtime::RwLock<std::shared_ptr<vyr_core::sync::PearConnector>>;

inline constexpr std::chrono::milliseconds kPearReadyLimit{20'000};

// "ws://127.0.0.1:<port>/sync": where Pear connections reach the daemon's own server.
std::string local_sync_server_url(std::uint16_t port);

// None in localOnly mode (logged, nothing touched). Otherwise the running worker, ready,
// with its key stored and the hub in `hub_slot`. Errors end the daemon's start-up: a
// missing path, the seed file, the spawn, the start command, the ready wait (the worker's
// message, or "Pear worker startup timed out" after `ready_limit`; the worker is stopped)
// and the key file.
boost::asio::awaitable<Result<std::shared_ptr<PearWorkerHandle>>> start_daemon_pear_transport(
    Config config, std::shared_ptr<PearHubSlot> hub_slot,
    std::chrono::milliseconds ready_limit = kPearReadyLimit);

}  // namespace vyr_server
