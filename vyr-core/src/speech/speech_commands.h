#pragma once
// The interface's eight speech commands. Each answers JSON (null for an empty success) or
// an error text: the failing step's outermost message alone, the causes beneath it left
// out. The download commands end with exactly one "download-complete" or
// "download-error" event, sent before the answer.
//
// `dispatch_speech_command` is the part of the shell's command dispatcher these commands
// need: it matches the name exactly, reads the named arguments (`modelId`, `chatId`,
// `messageId`) as JSON strings and refuses a missing or mistyped one before running.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "json/value.h"
#include "speech/audio_decode.h"
#include "speech/interface_events.h"
#include "speech/speech_install.h"
#include "speech/whisper_platform.h"
#include "storage/authoring.h"
#include "storage/eventlog.h"
#include "storage/keystore.h"

namespace vyr_core::speech {

// The JSON text of the answer, or the error text.
using CommandReply = std::expected<std::string, std::string>;

// What the commands read of the application state; all borrowed, living as long as the
// process. The data directory never changes after start-up.
struct SpeechCommandContext {
  std::filesystem::path data_dir;
  InterfaceEvents* app = nullptr;
  FolderOpener* opener = &system_folder_opener();
  SpeechSources sources = default_speech_sources();
  SpeechRunLimits limits;
  // For author_transcribe_voice.
  storage::EventLog* event_log = nullptr;
  std::filesystem::path blob_dir;
  const storage::ProtectionKeystore* keys = nullptr;
  storage::MessageAuthor* author = nullptr;
};

boost::asio::awaitable<CommandReply> transcription_setup(const SpeechCommandContext* ctx);
boost::asio::awaitable<CommandReply> transcription_download_model(const SpeechCommandContext* ctx);
boost::asio::awaitable<CommandReply> transcription_status(const SpeechCommandContext* ctx);
boost::asio::awaitable<CommandReply> transcription_select_model(const SpeechCommandContext* ctx,
                                                                std::string model_id);
boost::asio::awaitable<CommandReply> transcription_remove_unused_models(
    const SpeechCommandContext* ctx);
boost::asio::awaitable<CommandReply> transcription_delete_model(const SpeechCommandContext* ctx);
boost::asio::awaitable<CommandReply> transcription_open_folder(const SpeechCommandContext* ctx);
boost::asio::awaitable<CommandReply> author_transcribe_voice(const SpeechCommandContext* ctx,
                                                             std::string chat_id,
                                                             std::string message_id);

// Runs the named command with the call's JSON arguments; none for a name that is not a
// speech command. A missing or non-string argument answers "invalid args `<key>` for
// command `<name>`" without running it.
std::optional<boost::asio::awaitable<CommandReply>> dispatch_speech_command(
    const SpeechCommandContext* ctx, std::string_view name, const json::Value& args);

}  // namespace vyr_core::speech
