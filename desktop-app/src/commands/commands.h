#pragma once
// The bodies of the page's commands, registered by family.
#include <memory>

#include "shell/dispatcher.h"
#include "speech/speech_install.h"

namespace vyr_desktop {

// Chats, authoring, protection, settings and preferences.
void register_chat_commands(CommandRegistry& registry);
// Pairing, peers, network, blobs, images, maintenance and backups.
void register_device_commands(CommandRegistry& registry);
// Transcription, fetching the runtime and the models from `sources`.
void register_speech_commands(CommandRegistry& registry, vyr_core::speech::SpeechSources sources);

// A registry holding a body for every command of the table; the speech downloads come from
// the build's configured sources.
std::shared_ptr<CommandRegistry> make_command_registry();

}  // namespace vyr_desktop
