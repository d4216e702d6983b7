/*
 * Gathers the eight device command families behind one registration call; each family adds its own
 * commands to the same registry, passed by reference.
 */
#include "commands/commands.h"
#include "commands/device_families.h"

namespace vyr_desktop {

void register_device_commands(CommandRegistry& registry) {
  register_pairing_commands(registry);
  register_approval_commands(registry);
  register_peer_commands(registry);
  register_network_commands(registry);
  register_blob_commands(registry);
  register_backup_commands(registry);
  register_image_commands(registry);
  register_maintenance_commands(registry);
}

}  // namespace vyr_desktop
