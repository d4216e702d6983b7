/*
 * Gathers the registration of the chat, authoring, protection and settings commands into one call
 * on a single registry.
 */
#include "commands/command_support.h"
#include "commands/commands.h"

namespace vyr_desktop {

void register_chat_commands(CommandRegistry& registry) {
  register_chat_read_commands(registry);
  register_chat_meta_commands(registry);
  register_authoring_commands(registry);
  register_protection_commands(registry);
  register_settings_commands(registry);
}

}  // namespace vyr_desktop
