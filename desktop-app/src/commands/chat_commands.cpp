#include "commands.h"

namespace vyr_desktop {

void register_chat_commands(CommandRegistry& /*registry*/) {}

}  // namespace vyr_desktop
