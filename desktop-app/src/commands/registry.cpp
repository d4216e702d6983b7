#include "commands.h"

namespace vyr_desktop {

std::shared_ptr<CommandRegistry> make_command_registry() {
  auto registry = std::make_shared<CommandRegistry>();
  register_chat_commands(*registry);
  register_device_commands(*registry);
  return registry;
}

}  // namespace vyr_desktop
