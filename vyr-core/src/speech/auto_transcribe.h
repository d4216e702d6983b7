#pragma once
// The server daemon's automatic transcription: a dispatcher that watches the SyncEvent
// broadcast for voice messages received from other devices and a single worker that
// transcribes them one at a time and records each transcript as a MessageEdited.
//
// The dispatcher reacts to "event-received" {chatId, eventId} and "blob-arrived" {hash}
// only. A voice message qualifies once per run: from another device, not encrypted (the
// daemon holds no chat keys), a voice reference naming a blob, and no non-blank transcript
// yet. A job whose voice blob has not arrived is parked under its hash until its
// "blob-arrived". Jobs pass through a queue of 256; the worker transcribes each blob once
// per run and, after the transcription, records only into a message that is still the
// same voice message (same blob) without a transcript, through the context's author.
//
// Both log under "vyr_server::transcribe". They keep nothing on disk; all their state
// starts empty at each start.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/broadcast.h"
#include "runtime/queue.h"
#include "speech/audio_decode.h"
#include "speech/speech_models.h"
#include "storage/authoring.h"
#include "storage/eventlog.h"
#include "storage/sync_events.h"

namespace vyr_core::speech {

inline constexpr std::string_view kTranscribeLogTarget = "vyr_server::transcribe";
inline constexpr std::string_view kDaemonLogTarget = "vyr_server::daemon";
inline constexpr std::size_t kTranscriptionQueueCapacity = 256;

// Built once by the daemon and shared read-only by the dispatcher and the worker.
struct TranscriptionContext {
  std::string device_id;
  WhisperPaths paths;  // the active model chosen at start-up serves until restart
  std::shared_ptr<storage::EventLog> event_log;
  std::filesystem::path blob_store;
  // Records each transcript as the daemon's device; shared, since the worker may still be
  // recording after the dispatcher has ended.
  std::shared_ptr<storage::MessageAuthor> author;
  mutable runtime::BroadcastSender<storage::SyncEvent> sync_events;  // the dispatcher subscribes
  SpeechRunLimits limits;
};

struct TranscriptionJob {
  std::string chat_id;
  std::string message_id;
  std::string blob_hash;  // 64 lower-case hex digits
  friend bool operator==(const TranscriptionJob&, const TranscriptionJob&) = default;
};

using ConsideredMessages = std::set<std::pair<std::string, std::string>>;

// The hash of a daemon voice reference: the text after its last '/', cut before its first
// '.', when that is 64 lower-case hex digits.
std::optional<std::string> voice_reference_blob_hash(std::string_view reference);

// The qualifying test of one received event; adds the message to `considered` once it
// has been looked at.
std::optional<TranscriptionJob> find_voice_message_for_transcription(
    const TranscriptionContext& ctx, const std::string& chat_id, const std::string& event_id,
    ConsideredMessages& considered);

// Subscribes at once, starts the worker, and runs until the broadcast closes.
boost::asio::awaitable<void> run_transcription_dispatcher(
    std::shared_ptr<const TranscriptionContext> ctx);
// Until the queue is closed and drained.
boost::asio::awaitable<void> run_transcription_worker(
    std::shared_ptr<const TranscriptionContext> ctx, runtime::QueueReceiver<TranscriptionJob> jobs);

// What the daemon's start-up needs of its configuration.
struct DaemonSpeechConfig {
  std::optional<std::filesystem::path> whisper_dir;
  std::filesystem::path data_dir;
  bool transcription_enabled = false;
};

// `whisper_dir` when set, else <data_dir>/whisper.
WhisperPaths daemon_whisper_paths(const DaemonSpeechConfig& config);

// The daemon's start-up step: logs which of the three cases holds and, when transcription
// is enabled and the runtime and model are there, starts the dispatcher detached on `ex`
// with `make_context(paths)`. True when it started.
bool start_auto_transcription(
    const DaemonSpeechConfig& config, const boost::asio::any_io_executor& ex,
    const std::function<std::shared_ptr<const TranscriptionContext>(WhisperPaths)>& make_context);

}  // namespace vyr_core::speech
