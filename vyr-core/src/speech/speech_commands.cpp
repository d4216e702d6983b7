/*
 * Turns named calls from the interface into coroutines that answer with JSON text or an error
 * text. The dispatcher reads the arguments and picks the coroutine; the command then derives the
 * speech folder's paths from the context and hands slow work, such as probing for ffmpeg or
 * transcribing, to the blocking pool. Downloads report their outcome twice, as an event and as the
 * reply. The context is borrowed by pointer across suspensions, so it must outlive the coroutines.
 */
#include "speech/speech_commands.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "runtime/runtime.h"
#include "speech/transcriber.h"
#include "speech/voice_messages.h"
#include "sync/blobs/blob.h"
#include "wall_clock.h"

namespace vyr_core::speech {

namespace {

namespace asio = boost::asio;

CommandReply null_reply() { return std::string("null"); }

// Lets the dispatcher answer a bad argument through the same awaitable type as a real command. The
// text is taken by value because the coroutine body runs only after the dispatcher has returned.
asio::awaitable<CommandReply> refused_call(std::string text) {
  co_return std::unexpected(std::move(text));
}

std::unexpected<std::string> refuse(const Error& e) { return std::unexpected(e.message()); }

// The answer of a download command, after its one final event.
CommandReply finish_download(const SpeechCommandContext* ctx, const Result<>& done) {
  if (done) {
    (void)ctx->app->emit_interface_event(kTranscriptionEvent, download_complete_event());
    return null_reply();
  }
  const std::string& text = done.error().message();
  (void)ctx->app->emit_interface_event(kTranscriptionEvent, download_error_event(text));
  return std::unexpected(text);
}

struct FindFfmpeg {
  WhisperPaths paths;
  std::optional<std::filesystem::path> operator()() const { return find_ffmpeg(paths); }
};

struct Transcribe {
  WhisperPaths paths;
  // The shared pointer keeps the job copyable without copying the audio, and lets the const call
  // operator move the buffer out. The job can therefore be run just once.
  std::shared_ptr<Bytes> audio;
  SpeechRunLimits limits;
  Result<std::string> operator()() const {
    return transcribe_audio(paths, std::move(*audio), limits);
  }
};

}  // namespace

asio::awaitable<CommandReply> transcription_setup(const SpeechCommandContext* ctx) {
  auto paths = whisper_paths_in_data_dir(ctx->data_dir);
  auto done = co_await install_whisper_runtime_and_model(std::move(paths), *ctx->app, ctx->sources);
  co_return finish_download(ctx, done);
}

asio::awaitable<CommandReply> transcription_download_model(const SpeechCommandContext* ctx) {
  auto paths = whisper_paths_in_data_dir(ctx->data_dir);
  // No check for an existing file comes first, so this also fetches again a model that is already
  // there. Without a stage the progress events lack that key.
  auto id = read_selected_speech_model_id(paths);
  auto done = co_await download_speech_model(std::move(paths), std::move(id), *ctx->app,
                                             std::nullopt, ctx->sources);
  co_return finish_download(ctx, done);
}

asio::awaitable<CommandReply> transcription_status(const SpeechCommandContext* ctx) {
  auto paths = whisper_paths_in_data_dir(ctx->data_dir);
  FindFfmpeg probe{paths};
  auto ffmpeg = co_await runtime::run_blocking(std::move(probe));
  // Two layers: the outer result says whether the pool ran the probe, the inner optional whether
  // ffmpeg was found. A failed run counts as not found, so the status is still answered.
  bool present = ffmpeg && ffmpeg->has_value();
  co_return transcription_status_reply(collect_transcription_status(paths, present));
}

asio::awaitable<CommandReply> transcription_select_model(const SpeechCommandContext* ctx,
                                                         std::string model_id) {
  auto paths = whisper_paths_in_data_dir(ctx->data_dir);
  // An installed model is selected without a download, yet the completion event is still sent, so
  // a listener sees the same ending as after a download.
  if (speech_model_installed(paths, model_id)) {
    auto selected = select_cached_speech_model(paths, model_id);
    if (!selected) co_return refuse(selected.error());
    (void)ctx->app->emit_interface_event(kTranscriptionEvent, download_complete_event());
    co_return null_reply();
  }
  auto done = co_await download_speech_model(std::move(paths), std::move(model_id), *ctx->app,
                                             std::string("model"), ctx->sources);
  co_return finish_download(ctx, done);
}

asio::awaitable<CommandReply> transcription_remove_unused_models(const SpeechCommandContext* ctx) {
  auto freed = remove_unused_speech_models(whisper_paths_in_data_dir(ctx->data_dir));
  if (!freed) co_return refuse(freed.error());
  co_return fmt::format("{}", *freed);
}

asio::awaitable<CommandReply> transcription_delete_model(const SpeechCommandContext* ctx) {
  auto paths = whisper_paths_in_data_dir(ctx->data_dir);
  // A model that is not there counts as deleted. Failure to remove the model file is reported and
  // stops before the recorded id is touched; failure to remove the id is ignored.
  if (is_file(paths.model)) {
    std::error_code ec;
    std::filesystem::remove(paths.model, ec);
    if (ec) co_return std::unexpected(fmt::format("delete model: {}", error_from(ec).message()));
  }
  std::error_code ignored;
  std::filesystem::remove(paths.dir / "model-id.txt", ignored);
  co_return null_reply();
}

asio::awaitable<CommandReply> transcription_open_folder(const SpeechCommandContext* ctx) {
  auto paths = whisper_paths_in_data_dir(ctx->data_dir);
  // The folder may not exist before the first download, so it is ensured before the opener gets
  // it.
  if (auto made = ensure_whisper_dir(paths); !made) co_return refuse(made.error());
  auto opened = ctx->opener->open(paths.dir);
  if (!opened) co_return std::unexpected(fmt::format("open folder: {}", opened.error().render()));
  co_return null_reply();
}

asio::awaitable<CommandReply> author_transcribe_voice(const SpeechCommandContext* ctx,
                                                      std::string chat_id, std::string message_id) {
  // Checks run from cheap to costly: message, type, reference and blob presence are settled before
  // the audio is read and transcribed. The same key serves both loads of the message.
  auto key = storage::protection_keystore_get(*ctx->keys, chat_id);
  auto message = storage::load_chat_message(*ctx->event_log, chat_id, message_id, key);
  if (!message) co_return refuse(message.error());
  if (message->type != MessageType::Voice) co_return std::unexpected("not a voice message");
  if (!message->voiceFile) co_return std::unexpected("voice message has no blob reference");
  auto hash = voice_file_blob_hash(*message->voiceFile);
  if (!hash)
    co_return std::unexpected(fmt::format("cannot parse voice reference {}", *message->voiceFile));
  // Blob files are named in lower case; a reference may carry upper-case digits.
  std::string file_hash = *hash;
  // The unsigned char parameter matters: tolower is undefined for most negative values, which a
  // plain char can hold. "AB12" becomes "ab12".
  std::ranges::transform(file_hash, file_hash.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!sync::blob_store_contains(ctx->blob_dir, file_hash, "voice"))
    co_return std::unexpected("voice blob not yet on this device \u2014 wait for it to sync");
  auto bytes = sync::blob_store_read(ctx->blob_dir, file_hash, "voice");
  if (!bytes) co_return std::unexpected(fmt::format("read blob: {}", bytes.error().message()));

  Transcribe job{whisper_paths_in_data_dir(ctx->data_dir),
                 std::make_shared<Bytes>(std::move(*bytes)), ctx->limits};
  auto ran = co_await runtime::run_blocking(std::move(job));
  if (!ran) co_return std::unexpected(fmt::format("transcription join: {}", ran.error().render()));
  if (!*ran) co_return std::unexpected(fmt::format("transcription: {}", ran->error().message()));

  // The transcript goes into the message as it is now, so that what changed meanwhile
  // (stars, reactions, edits) survives.
  auto fresh = storage::load_chat_message(*ctx->event_log, chat_id, message_id, key);
  if (!fresh) co_return refuse(fresh.error());
  fresh->transcript = std::move(**ran);
  fresh->editedAt = now_unix_ms();
  // The edit event carries the whole message, not just the transcript, which is why a stale copy
  // would undo other changes.
  auto recorded = ctx->author->author_message_event(chat_id, ChatEventKind::MessageEdited, *fresh);
  if (!recorded) co_return refuse(recorded.error());
  co_return null_reply();
}

std::optional<asio::awaitable<CommandReply>> dispatch_speech_command(
    const SpeechCommandContext* ctx, std::string_view name, const json::Value& args) {
  // Gives no value alike for arguments that are not an object, a missing key and a non-string
  // value. The result is an owned copy, because the command coroutine may run after args is gone.
  auto text_arg = [&](std::string_view key) -> std::optional<std::string> {
    const json::Value* v = args.is_object() ? args.find(key) : nullptr;
    if (!v || !v->is_string()) return std::nullopt;
    return v->as_string();
  };
  auto bad_arg = [&](std::string_view key) {
    return refused_call(fmt::format("invalid args `{}` for command `{}`", key, name));
  };
  if (name == "transcription_setup") return transcription_setup(ctx);
  if (name == "transcription_download_model") return transcription_download_model(ctx);
  if (name == "transcription_status") return transcription_status(ctx);
  if (name == "transcription_remove_unused_models") return transcription_remove_unused_models(ctx);
  if (name == "transcription_delete_model") return transcription_delete_model(ctx);
  if (name == "transcription_open_folder") return transcription_open_folder(ctx);
  if (name == "transcription_select_model") {
    auto id = text_arg("modelId");
    if (!id) return bad_arg("modelId");
    return transcription_select_model(ctx, std::move(*id));
  }
  if (name == "author_transcribe_voice") {
    auto chat = text_arg("chatId");
    if (!chat) return bad_arg("chatId");
    auto message = text_arg("messageId");
    if (!message) return bad_arg("messageId");
    return author_transcribe_voice(ctx, std::move(*chat), std::move(*message));
  }
  // No value, unlike a refusal, leaves the name to the caller.
  return std::nullopt;
}

}  // namespace vyr_core::speech
