#pragma once
// What the server mode takes from the subsystems beside it: LAN addresses and mDNS, the
// Pear worker and speech transcription. The defaults are the real ones; tests replace a
// hook to put a fake in its place.
//
// Hooks are set before any server code runs, and only read afterwards.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "errors.h"
#include "records/chat_event.h"
#include "runtime/broadcast.h"
#include "runtime/signals.h"
#include "storage/sync_events.h"
#include "sync/client/client_context.h"
#include "sync/pear/connector.h"
#include "sync/pear/start.h"

namespace vyr_core::storage {
class EventLog;
}

namespace vyr_server {

using vyr_core::Result;
using PearPaths = std::pair<std::filesystem::path, std::filesystem::path>;  // runtime, bundle

// A launched Pear worker as the daemon drives it.
class PearWorkerHandle {
 public:
  virtual ~PearWorkerHandle() = default;
  // The "ready" event's public key, exactly as received, or why the worker failed or
  // stopped; no limit of its own.
  virtual boost::asio::awaitable<Result<std::string>> await_ready() = 0;
  // `stop`, at most 5 s for the process to exit, then a kill.
  virtual boost::asio::awaitable<void> stop() = 0;
  // Starts routing the worker's events; Pear connections are bridged to `local_url`.
  virtual std::shared_ptr<vyr_core::sync::PearConnector> spawn_event_router(
      std::string local_url) = 0;
};

// What the transcription dispatcher is given.
struct TranscriptionInputs {
  std::string device_id;
  std::filesystem::path whisper_dir;
  std::shared_ptr<vyr_core::storage::EventLog> event_log;
  std::filesystem::path blob_dir;
  std::shared_ptr<vyr_core::HlcClock> clock;
  vyr_core::runtime::BroadcastSender<vyr_core::ChatEventWire> event_bus;
  vyr_core::runtime::BroadcastSender<vyr_core::storage::SyncEvent> sync_events;
};

// An mDNS announcement; dropping it withdraws the service.
using MdnsAnnouncement = std::shared_ptr<void>;

struct ServerHooks {
  // The first usable LAN address ("127.0.0.1" when there is none).
  std::function<std::string()> primary_lan_host;
  // Announces _vyr-sync._tcp on the host's interface.
  std::function<Result<MdnsAnnouncement>(std::string host, std::uint16_t port,
                                         std::string device_id, std::string pairing_mode)>
      announce_sync_service_mdns;
  // The daemon's outbound side (mDNS browsing and the peer supervisor); runs for the
  // daemon's life.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<vyr_core::sync::SyncClientContext>,
                                             std::shared_ptr<vyr_core::runtime::Notify>)>
      run_server_peer_discovery;
  // Launches a worker: `paths.runtime_path` with `paths.bundle_path`, and "start" with the
  // seed; its stop and router keep `timings`. The start every mode shares runs over it (the
  // seed file, the wait for "ready" within `timings.startup`, the key file, the stop of a
  // worker it gives up on). Default: the worker process, launched as every mode launches it
  // (launch_pear_process).
  std::function<boost::asio::awaitable<Result<std::shared_ptr<PearWorkerHandle>>>(
      vyr_core::sync::pear::SidecarPaths paths, vyr_core::sync::pear::PearTimings timings,
      std::string seed)>
      launch_pear_worker;
  // Whether the speech runtime and the active model are in the folder.
  std::function<bool(const std::filesystem::path& whisper_dir)> whisper_runtime_installed;
  std::function<bool(const std::filesystem::path& whisper_dir)> speech_model_present;
  // The transcription dispatcher; runs until the event bus closes.
  std::function<boost::asio::awaitable<void>(TranscriptionInputs)> run_transcription_dispatcher;
};

// The process's hooks, filled with the defaults on first use.
ServerHooks& server_hooks();

}  // namespace vyr_server
