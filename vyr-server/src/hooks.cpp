/*
 * Ties the server's hooks to the core library and holds the one table of them that the process
 * uses. The adapters here change shapes, not behaviour: a launched process becomes a
 * PearWorkerHandle, an announcement becomes an untyped shared pointer, and the transcription
 * inputs become the context the dispatcher runs on. default_hooks gathers them, and server_hooks
 * hands out the table by mutable reference, so a hook can be swapped in place. Ownership passes
 * through shared pointers, so each adapted object lives as long as its last holder.
 */
#include "hooks.h"

#include <utility>

#include "speech/auto_transcribe.h"
#include "speech/speech_models.h"
#include "storage/authoring.h"
#include "storage/recording.h"
#include "sync/client/discovery_supervisor.h"
#include "sync/discovery/lan_addresses.h"
#include "sync/discovery/mdns_announcement.h"
#include "sync/pear/start.h"

namespace vyr_server {
namespace {

namespace asio = boost::asio;
namespace pear = vyr_core::sync::pear;
namespace speech = vyr_core::speech;
namespace storage = vyr_core::storage;

// The core's worker process as the daemon drives it.
class LaunchedWorker final : public PearWorkerHandle {
 public:
  // Takes the process over by move, so its life is that of this handle and of the shared pointers
  // to it.
  explicit LaunchedWorker(pear::PearProcess process) : process_(std::move(process)) {}

  asio::awaitable<Result<std::string>> await_ready() override { return process_.await_ready(); }
  asio::awaitable<void> stop() override { return process_.stop(); }
  std::shared_ptr<vyr_core::sync::PearConnector> spawn_event_router(
      std::string local_url) override {
    return process_.spawn_event_router(std::move(local_url));
  }

 private:
  pear::PearProcess process_;
};

// The parameters are values because the coroutine frame must keep them across the await, when the
// caller's own arguments may be gone.
asio::awaitable<Result<std::shared_ptr<PearWorkerHandle>>> launch_worker(pear::SidecarPaths paths,
                                                                         pear::PearTimings timings,
                                                                         std::string seed) {
  // Named before it is awaited, so that no temporary stands inside the co_await operand.
  auto launching = pear::launch_pear_process(std::move(paths), timings, std::move(seed));
  auto launched = co_await std::move(launching);
  if (!launched) co_return std::unexpected(std::move(launched.error()));
  std::shared_ptr<PearWorkerHandle> handle = std::make_shared<LaunchedWorker>(std::move(*launched));
  co_return handle;
}

// The pointer to void still destroys the real announcement: the shared pointer remembers the
// deleter it was made with, so holders need not know the type.
Result<MdnsAnnouncement> announce(std::string host, std::uint16_t port, std::string device_id,
                                  std::string pairing_mode) {
  auto made = vyr_core::sync::announce_sync_service_mdns(host, port, device_id, pairing_mode);
  if (!made) return std::unexpected(std::move(made.error()));
  // Dropping the last copy withdraws the service.
  return std::static_pointer_cast<void>(
      std::make_shared<vyr_core::sync::MdnsAnnouncement>(std::move(*made)));
}

// The daemon's authoring path for transcripts. It owns what recording borrows, since the
// worker may still record after the dispatcher has ended. The daemon holds no chat keys:
// its key store stays empty, so a protected chat is refused.
class DaemonMessageAuthor final : public storage::MessageAuthor {
 public:
  // Members are initialised in the order they are declared, whatever the order here: clock_, log_,
  // bus_ and announced_ must stay above recorder_, and recorder_ and keys_ above author_. The
  // clock and the log are dereferenced, so neither may be null.
  explicit DaemonMessageAuthor(const TranscriptionInputs& in)
      : clock_(in.clock),
        log_(in.event_log),
        bus_(in.event_bus),
        announced_(in.sync_events),
        recorder_{*clock_, *log_, bus_, announced_},
        author_(recorder_, keys_, in.device_id) {}
  // A copy's recorder would go on borrowing the members of the original, so copying is deleted,
  // and no move is generated either.
  DaemonMessageAuthor(const DaemonMessageAuthor&) = delete;
  DaemonMessageAuthor& operator=(const DaemonMessageAuthor&) = delete;

  Result<> author_message_event(std::string_view chat_id, vyr_core::ChatEventKind kind,
                                const vyr_core::Message& message) override {
    return author_.author_message_event(chat_id, kind, message);
  }

 private:
  std::shared_ptr<vyr_core::HlcClock> clock_;
  std::shared_ptr<storage::EventLog> log_;
  storage::BroadcastEventBus bus_;
  storage::BroadcastSyncEvents announced_;
  storage::Recorder recorder_;
  vyr_core::storage::ProtectionKeystore keys_;
  storage::StoreMessageAuthor author_;
};

// The author comes first because it reads the device id, the log and the sync events from `in`,
// which the context then empties by moving.
asio::awaitable<void> transcribe(TranscriptionInputs in) {
  auto author = std::make_shared<DaemonMessageAuthor>(in);
  auto ctx = std::make_shared<const speech::TranscriptionContext>(speech::TranscriptionContext{
      .device_id = std::move(in.device_id),
      .paths = speech::whisper_paths_new(std::move(in.whisper_dir)),
      .event_log = std::move(in.event_log),
      .blob_store = std::move(in.blob_dir),
      .author = std::move(author),
      .sync_events = std::move(in.sync_events),
      .limits = {},
  });
  co_await speech::run_transcription_dispatcher(std::move(ctx));
}

ServerHooks default_hooks() {
  ServerHooks h;
  h.primary_lan_host = [] { return vyr_core::sync::primary_lan_host(); };
  h.announce_sync_service_mdns = announce;
  h.run_server_peer_discovery = vyr_core::sync::run_server_peer_discovery;
  h.launch_pear_worker = launch_worker;
  // The paths are worked out from the folder at each call; the hook itself keeps nothing between
  // calls.
  h.whisper_runtime_installed = [](const std::filesystem::path& dir) {
    return speech::whisper_runtime_installed(speech::whisper_paths_new(dir));
  };
  h.speech_model_present = [](const std::filesystem::path& dir) {
    return speech::speech_model_present(speech::whisper_paths_new(dir));
  };
  h.run_transcription_dispatcher = transcribe;
  return h;
}

}  // namespace

// Built on the first call, once even when several threads make it together. Later writes through
// the reference have no lock.
ServerHooks& server_hooks() {
  static ServerHooks hooks = default_hooks();
  return hooks;
}

}  // namespace vyr_server
