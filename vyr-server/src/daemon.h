#pragma once
// The headless sync peer: builds the stores and contexts of one data directory from the
// configuration, runs the sync server, the outbound peer discovery, the pairing-file
// watcher and (when configured and installed) transcription as tasks, and waits for Ctrl+C
// or the console's stop. The tasks are not stopped one by one: they end with the runtime,
// right after run_daemon returns (appends and file writes are crash-safe).

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config.h"

namespace vyr_server {

// Fails only during start-up (the data directory, identity, stores, Pear transport);
// after the banner it returns success.
boost::asio::awaitable<Result<>> run_daemon(Config config);

// The first 8 bytes of an identifier, or all of it.
std::string_view short_device_id(std::string_view id);

}  // namespace vyr_server
