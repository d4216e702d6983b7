#pragma once
// The families of the device commands, each registered by its own file.
#include "dispatcher.h"

namespace vyr_desktop {

void register_peer_commands(CommandRegistry& registry);
void register_network_commands(CommandRegistry& registry);
void register_blob_commands(CommandRegistry& registry);
void register_backup_commands(CommandRegistry& registry);

}  // namespace vyr_desktop
