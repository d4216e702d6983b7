/*
 * Turns voice messages from other devices into text and writes the text back as message edits.
 * Start-up checks the configuration and the installed runtime, then spawns the dispatcher, which
 * in turn spawns the worker and feeds it through a queue. The dispatcher filters broadcast events
 * and holds back jobs whose audio is still missing; the worker reads the audio, transcribes it and
 * records the result. The set of considered messages and the parked jobs belong to the dispatcher,
 * the transcript cache to the worker, so the two share only the queue and the read-only context.
 */
#include "speech/auto_transcribe.h"

#include <map>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <fmt/std.h>

#include "log.h"
#include "records/message.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "speech/transcriber.h"
#include "storage/materialize.h"
#include "storage/protection.h"
#include "sync/blobs/blob.h"
#include "text/utf8.h"
#include "wall_clock.h"

namespace vyr_core::speech {

namespace {

namespace asio = boost::asio;

spdlog::logger& logger() { return log::logger(kTranscribeLogTarget); }

// A shorter string comes back whole, since substr from 0 cannot go out of range.
std::string_view first8(std::string_view s) { return s.substr(0, 8); }

// Null when `v` is not an object, the key is absent or the value is not a string. The pointer
// refers into `v`, so it is usable only while that value lives.
const std::string* text_field(const json::Value& v, std::string_view key) {
  const json::Value* f = v.is_object() ? v.find(key) : nullptr;
  return f && f->is_string() ? &f->as_string() : nullptr;
}

// A blank transcript counts as none, so such a message can still be transcribed.
bool has_transcript(const Message& m) { return m.transcript && !is_blank(*m.transcript); }

// One transcription packed as a callable for run_blocking. The call operator is const yet can give
// the bytes away, because only the pointer is const and not the buffer it points to. Call an
// instance once: a second call could find the buffer emptied.
struct TranscribeRun {
  WhisperPaths paths;
  std::shared_ptr<Bytes> audio;
  SpeechRunLimits limits;
  Result<std::string> operator()() const {
    return transcribe_audio(paths, std::move(*audio), limits);
  }
};

// Records the transcript into the message as it is now. Skipped (no error) when a
// transcript arrived meanwhile; refused when the message is no longer this voice
// message, since writing into a locked placeholder or a replaced message would overwrite
// its content on every device.
Result<bool> record_transcript(const TranscriptionContext& ctx, const TranscriptionJob& job,
                               const std::string& transcript) {
  // The log is read again here because the message may have changed while the transcription ran.
  auto events = storage::event_log_read_chat(*ctx.event_log, job.chat_id);
  if (!events) return std::unexpected(std::move(events.error()));
  auto chat = storage::materialize_chat_locked(std::move(*events));
  if (!chat) return fail("chat gone");
  Message* found = nullptr;
  // There is no break, so the last message with the id wins. `found` points into `chat`, which
  // must stay alive until the edit is authored.
  for (auto& m : chat->messages)
    if (m.id == job.message_id) found = &m;
  if (!found) return fail("message gone");
  // False tells the worker that nothing was recorded and nothing went wrong, so it logs neither
  // outcome.
  if (has_transcript(*found)) return false;
  // A missing or unusable voice reference leaves `hash` empty, and an empty optional differs from
  // any job hash, so it is refused below.
  auto hash = found->voiceFile ? voice_reference_blob_hash(*found->voiceFile) : std::nullopt;
  if (found->type != MessageType::Voice || hash != job.blob_hash)
    return fail("message is no longer that voice message");
  // The edit carries the whole message, built on the state just read, so other changes made in the
  // meantime are kept.
  found->transcript = transcript;
  found->editedAt = now_unix_ms();
  auto recorded =
      ctx.author->author_message_event(job.chat_id, ChatEventKind::MessageEdited, *found);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return true;
}

asio::awaitable<void> send_job(runtime::QueueSender<TranscriptionJob>& queue,
                               TranscriptionJob job) {
  // A worker that is gone drops the job; the dispatcher goes on.
  auto sent = co_await queue.send(std::move(job));
  (void)sent;
}

}  // namespace

// The result owns its text and may outlive `reference`.
std::optional<std::string> voice_reference_blob_hash(std::string_view reference) {
  auto hash = sync::blob_hash_from_file_name(reference);
  if (!hash) return std::nullopt;
  return std::string(*hash);
}

std::optional<TranscriptionJob> find_voice_message_for_transcription(
    const TranscriptionContext& ctx, const std::string& chat_id, const std::string& event_id,
    ConsideredMessages& considered) {
  auto events = storage::event_log_read_chat(*ctx.event_log, chat_id);
  if (!events) return std::nullopt;
  const ChatEventWire* event = nullptr;
  for (const auto& e : *events) {
    if (e.eventId == event_id) {
      event = &e;
      break;
    }
  }
  // Skipping the daemon's own events also keeps the edits it authors from coming back as new work.
  if (!event || event->originDevice == ctx.device_id) return std::nullopt;
  if (event->type != "MessageCreated" && event->type != "MessageEdited") return std::nullopt;
  if (storage::is_encrypted_payload(event->payload)) return std::nullopt;
  auto message = message_from_json_value(event->payload);
  if (!message || message->type != MessageType::Voice || !message->voiceFile) return std::nullopt;
  auto hash = voice_reference_blob_hash(*message->voiceFile);
  if (!hash) return std::nullopt;
  // The key is added only once a usable voice reference is found, so a message without one can
  // still qualify through a later edit. After that, further events for the same message give no
  // job: a MessageCreated followed by a MessageEdited yields one at most.
  auto key = std::make_pair(chat_id, message->id);
  if (considered.contains(key)) return std::nullopt;
  considered.insert(key);
  // The event shows the message as it was then, while the materialized chat shows it now,
  // including a transcript added by a later event. `event` points into the vector moved from here
  // and must not be used below.
  auto chat = storage::materialize_chat_locked(std::move(*events));
  if (chat) {
    for (const auto& m : chat->messages)
      if (m.id == message->id && has_transcript(m)) return std::nullopt;
  }
  return TranscriptionJob{chat_id, message->id, std::move(*hash)};
}

// Takes one job at a time to its end. A failure ends that job only, and the loop goes on to the
// next.
asio::awaitable<void> run_transcription_worker(std::shared_ptr<const TranscriptionContext> ctx,
                                               runtime::QueueReceiver<TranscriptionJob> jobs) {
  // Keyed by blob hash, so two messages with the same recording cost one transcription. Failures
  // are not stored, so another message with that blob gets a fresh attempt.
  std::unordered_map<std::string, std::string> transcript_cache;
  for (;;) {
    auto next = co_await jobs.recv();
    if (!next) co_return;
    TranscriptionJob job = std::move(*next);
    // Only a starting value; each branch below replaces it.
    Result<std::string> transcript = fail("no transcript");
    if (auto cached = transcript_cache.find(job.blob_hash); cached != transcript_cache.end()) {
      transcript = cached->second;
    } else {
      auto bytes = sync::blob_store_read(ctx->blob_store, job.blob_hash, "voice");
      if (!bytes) {
        transcript = std::unexpected(std::move(bytes.error()));
      } else {
        TranscribeRun run{ctx->paths, std::make_shared<Bytes>(std::move(*bytes)), ctx->limits};
        auto ran = co_await runtime::run_blocking(std::move(run));
        // Two results are nested: the outer one says whether the blocking run itself completed,
        // the inner one whether the transcription succeeded. Both errors end up in `transcript`.
        transcript =
            ran ? std::move(*ran) : Result<std::string>(std::unexpected(std::move(ran.error())));
        if (transcript) transcript_cache.emplace(job.blob_hash, *transcript);
      }
    }
    Result<bool> recorded = transcript ? record_transcript(*ctx, job, *transcript)
                                       : Result<bool>(std::unexpected(transcript.error()));
    if (!recorded) {
      logger().warn("transcription failed for {}/{}: {}", job.chat_id, job.message_id,
                    recorded.error().message());
    } else if (*recorded) {
      logger().info("transcribed {}/{} ({})", first8(job.chat_id), first8(job.message_id),
                    first8(job.blob_hash));
    }
  }
}

asio::awaitable<void> run_transcription_dispatcher(
    std::shared_ptr<const TranscriptionContext> ctx) {
  auto [queue, jobs] = runtime::make_queue<TranscriptionJob>(kTranscriptionQueueCapacity);
  auto events = ctx->sync_events.subscribe();
  auto ex = co_await asio::this_coro::executor;
  runtime::spawn(ex, run_transcription_worker(ctx, std::move(jobs)));
  // Each hash holds a list, because several messages may wait for the same blob.
  std::map<std::string, std::vector<TranscriptionJob>> parked_jobs;
  ConsideredMessages considered;
  for (;;) {
    auto next = co_await events.recv();
    if (!next) {
      if (next.error().kind == runtime::RecvError::Kind::closed) {
        logger().info("bus closed \u2014 transcription dispatcher exiting");
        co_return;
      }
      logger().warn("transcription dispatcher lagged, dropped {} events", next.error().missed);
      continue;
    }
    const std::string* kind = text_field(*next, "kind");
    if (!kind) continue;
    if (*kind == "event-received") {
      const std::string* chat = text_field(*next, "chatId");
      const std::string* event = text_field(*next, "eventId");
      if (!chat || !event) continue;
      auto job = find_voice_message_for_transcription(*ctx, *chat, *event, considered);
      if (!job) continue;
      if (sync::blob_store_contains(ctx->blob_store, job->blob_hash, "voice")) {
        co_await send_job(queue, std::move(*job));
      } else {
        logger().debug("voice blob {} not here yet \u2014 parking", first8(job->blob_hash));
        // The map key is looked up before push_back moves the job, so the hash is still intact
        // when it is read.
        parked_jobs[job->blob_hash].push_back(std::move(*job));
      }
    } else if (*kind == "blob-arrived") {
      const std::string* hash = text_field(*next, "hash");
      if (!hash) continue;
      // Taking the whole entry out of the map means a repeated arrival of the same hash finds
      // nothing and queues no job twice.
      auto parked = parked_jobs.extract(*hash);
      if (parked.empty()) continue;
      for (auto& job : parked.mapped()) {
        // The event names only a hash, so the job goes on only if the blob is really present under
        // "voice".
        if (sync::blob_store_contains(ctx->blob_store, job.blob_hash, "voice"))
          co_await send_job(queue, std::move(job));
      }
    }
  }
}

WhisperPaths daemon_whisper_paths(const DaemonSpeechConfig& config) {
  return whisper_paths_new(config.whisper_dir ? *config.whisper_dir : config.data_dir / "whisper");
}

bool start_auto_transcription(
    const DaemonSpeechConfig& config, const asio::any_io_executor& ex,
    const std::function<std::shared_ptr<const TranscriptionContext>(WhisperPaths)>& make_context) {
  auto& daemon = log::logger(kDaemonLogTarget);
  if (!config.transcription_enabled) {
    daemon.info("auto-transcription disabled (transcription_enabled = false)");
    return false;
  }
  auto paths = daemon_whisper_paths(config);
  if (!whisper_runtime_installed(paths) || !speech_model_present(paths)) {
    daemon.warn(
        "transcription_enabled = true but whisper-cli/model missing in {} \u2014 running as a "
        "pure relay (no transcripts). Install whisper-cli + ggml-tiny.bin there and restart.",
        paths.dir.string());
    return false;
  }
  // Taken before `paths` is moved into the context, because the log line below still needs it.
  auto dir = paths.dir.string();
  runtime::spawn(ex, run_transcription_dispatcher(make_context(std::move(paths))));
  daemon.info("auto-transcription enabled (whisper dir {})", dir);
  return true;
}

}  // namespace vyr_core::speech
