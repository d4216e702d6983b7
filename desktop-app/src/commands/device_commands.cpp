#include "commands.h"

namespace vyr_desktop {

void register_device_commands(CommandRegistry& /*registry*/) {}

}  // namespace vyr_desktop
