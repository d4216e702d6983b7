/*
 * Creates one shared registry and fills it with the chat, device and speech commands, the last
 * with default sources.
 */
#include "commands/commands.h"

namespace vyr_desktop {

std::shared_ptr<CommandRegistry> make_command_registry() {
  auto registry = std::make_shared<CommandRegistry>();
  register_chat_commands(*registry);
  register_device_commands(*registry);
  register_speech_commands(*registry, vyr_core::speech::default_speech_sources());
  return registry;
}

}  // namespace vyr_desktop
