#pragma once
// The families of the device commands, each registered by its own file.
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "shell/dispatcher.h"

namespace vyr_desktop {

struct SyncProgressCleared {
  std::size_t cleared = 0;             // watermarks that were set
  std::optional<std::string> failure;  // the first failed save's outermost text
};
// Under the pairing then the peer list's write locks: clears every sync watermark and, when
// any was set, rewrites pairings.json, then peers.json.
boost::asio::awaitable<SyncProgressCleared> clear_sync_progress(AppState& state);

void register_pairing_commands(CommandRegistry& registry);
void register_approval_commands(CommandRegistry& registry);
void register_peer_commands(CommandRegistry& registry);
void register_network_commands(CommandRegistry& registry);
void register_blob_commands(CommandRegistry& registry);
void register_backup_commands(CommandRegistry& registry);
void register_image_commands(CommandRegistry& registry);
void register_maintenance_commands(CommandRegistry& registry);

}  // namespace vyr_desktop
