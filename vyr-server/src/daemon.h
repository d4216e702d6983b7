#pragma once
// The headless sync peer: opens the stores and builds the contexts of one data directory
// from the configuration (the start-up it shares with the desktop), runs the sync server,
// the outbound peer discovery, the pairing-file watcher and (when configured and
// installed) transcription as tasks, and waits for Ctrl+C or the console's stop. At the
// stop the Pear worker is stopped, then the sync server's accept loop and its sessions are
// signalled to stop and the other tasks aborted, and all are awaited for at most
// kDaemonTaskEndLimit in all; one still running then ends with the runtime (appends and
// file writes are crash-safe).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config.h"

namespace vyr_server {

inline constexpr std::chrono::seconds kDaemonTaskEndLimit{3};

// Fails only during start-up (the data directory, identity, stores, Pear transport, a port
// that cannot be had: its error names the `port` key and `config_file`, the file the
// configuration came from or would come from); after the banner it returns success.
boost::asio::awaitable<Result<>> run_daemon(Config config, std::filesystem::path config_file = {});

// The first 8 bytes of an identifier, or all of it.
std::string_view short_device_id(std::string_view id);

}  // namespace vyr_server
