#pragma once
// The bodies of the page's commands, registered by family.
#include <memory>

#include "dispatcher.h"

namespace vyr_desktop {

// Chats, authoring, protection, settings and preferences.
void register_chat_commands(CommandRegistry& registry);
// Pairing, peers, network, blobs, images, maintenance and backups.
void register_device_commands(CommandRegistry& registry);

// A registry holding every body built so far.
std::shared_ptr<CommandRegistry> make_command_registry();

}  // namespace vyr_desktop
