// Transcription: the speech folder in the data directory, its downloads, and writing a
// voice message's transcript into it. The speech module does the work; this family hands
// it the state, the window's event channel and the desktop's authoring path.
#include "commands/command_support.h"
#include "commands/commands.h"
#include "json/write.h"
#include "speech/speech_commands.h"
#include "storage/authoring.h"

namespace vyr_desktop {
namespace {

namespace speech = vc::speech;

// The window as the speech commands send events to it; the table gives the handle only to
// the download commands, the others never send.
class ShellEvents final : public speech::InterfaceEvents {
 public:
  explicit ShellEvents(vyr_shell::Shell* shell) : shell_(shell) {}
  vc::Result<> emit_interface_event(std::string_view name,
                                    const vc::json::Value& payload) override {
    if (!shell_) return vc::fail("no window to send {} to", name);
    if (!shell_->emit(std::string(name), vc::json::to_json_text(payload)))
      return vc::fail("{} not delivered to the window", name);
    return {};
  }

 private:
  vyr_shell::Shell* shell_;
};

// Records through the same path as the other authoring commands.
class StateAuthor final : public vc::storage::MessageAuthor {
 public:
  explicit StateAuthor(const AppState& state) : state_(state) {}
  vc::Result<> author_message_event(std::string_view chat_id, vc::ChatEventKind kind,
                                    const vc::Message& message) override {
    return vyr_desktop::author_message_event(state_, chat_id, kind, message);
  }

 private:
  const AppState& state_;
};

// Starts one speech command on a context that lives as long as the command's task.
using SpeechCall = boost::asio::awaitable<speech::CommandReply> (*)(
    const speech::SpeechCommandContext* ctx, const CommandArgs& args);

boost::asio::awaitable<CommandOutcome> run_speech(SpeechCall call, CommandContext ctx,
                                                  CommandArgs args, speech::SpeechSources sources) {
  ShellEvents events(ctx.app);
  StateAuthor author(*ctx.state);
  const speech::SpeechCommandContext speech_ctx{.data_dir = ctx.state->paths.root,
                                                .app = &events,
                                                .sources = std::move(sources),
                                                .event_log = ctx.state->event_log.get(),
                                                .blob_dir = ctx.state->blob_store,
                                                .keys = ctx.state->keystore.get(),
                                                .author = &author};
  co_return co_await call(&speech_ctx, args);
}

// A command that reads no arguments.
template <boost::asio::awaitable<speech::CommandReply> (*F)(const speech::SpeechCommandContext*)>
boost::asio::awaitable<speech::CommandReply> without_args(const speech::SpeechCommandContext* c,
                                                          const CommandArgs&) {
  return F(c);
}

struct SpeechCommand {
  std::string_view name;
  SpeechCall call;
};

constexpr SpeechCommand kSpeechCommands[] = {
    {"transcription_status", without_args<speech::transcription_status>},
    {"transcription_setup", without_args<speech::transcription_setup>},
    {"transcription_select_model",
     [](const speech::SpeechCommandContext* c, const CommandArgs& args) {
       return speech::transcription_select_model(c, args.get<std::string>("modelId"));
     }},
    {"transcription_download_model", without_args<speech::transcription_download_model>},
    {"transcription_delete_model", without_args<speech::transcription_delete_model>},
    {"transcription_remove_unused_models",
     without_args<speech::transcription_remove_unused_models>},
    {"transcription_open_folder", without_args<speech::transcription_open_folder>},
    {"author_transcribe_voice",
     [](const speech::SpeechCommandContext* c, const CommandArgs& args) {
       return speech::author_transcribe_voice(c, args.get<std::string>("chatId"),
                                              args.get<std::string>("messageId"));
     }},
};

}  // namespace

void register_speech_commands(CommandRegistry& registry, speech::SpeechSources sources) {
  for (const auto& command : kSpeechCommands) {
    registry.add(command.name,
                 [call = command.call, sources](CommandContext ctx, CommandArgs args) {
                   return run_speech(call, std::move(ctx), std::move(args), sources);
                 });
  }
}

}  // namespace vyr_desktop
