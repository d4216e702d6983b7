/*
 * Opens a profile's settings, preferences and stores and wires them into one application state.
 * The settings come first because opening the server side needs the device name, download limit
 * and visibility. The context that yields supplies the log, clock, event bus and other handles,
 * which the state then shares with it. The client context is built last, from the finished state.
 */
#include "app/profile_state.h"

#include <utility>

#include "app/desktop_prefs.h"
#include "profile/data_dir.h"
#include "profile/settings.h"
#include "storage/stored_hlc.h"
#include "sync/client_beside_server.h"
#include "sync/server/server_start.h"

namespace vyr_desktop {
namespace {

// Puts the value behind its own read-write lock with shared ownership, so holders of the pointer
// see the same value and changes.
template <class T>
Shared<T> shared(T value) {
  return std::make_shared<vc::runtime::RwLock<T>>(std::move(value));
}

}  // namespace

std::optional<vc::HlcTimestamp> latest_stored_hlc(vc::storage::EventLog& log) {
  return vc::storage::highest_stored_hlc(log);
}

vc::Result<OpenedProfile> open_profile_state(ProfileInputs in) {
  const std::filesystem::path& root = in.root;
  auto loaded_settings = vc::load_app_settings(vc::data_dir_paths_new(root).settings);
  vc::AppSettings settings = loaded_settings ? *loaded_settings : vc::default_app_settings();
  vc::DesktopPrefs prefs = vc::load_desktop_prefs(root);
  // A failure here ends the opening, whereas unreadable settings or preferences have already been
  // replaced by defaults.
  auto opened = vc::sync::open_server_start(vc::sync::ServerStartInputs{
      .root = root,
      .device_name = settings.deviceName,
      .compact_logs = in.compact_logs,
      .file_download_limit_bytes = settings.automaticFileDownloadLimitBytes,
      .discoverable = settings.discoverable,
      .initial_status =
          in.starting_when_sync_enabled && prefs.syncServerEnabled ? "starting" : "stopped",
  });
  if (!opened) return std::unexpected(std::move(opened.error()));
  const std::shared_ptr<vc::sync::SyncServerContext>& server = opened->context;
  // The lookup may be unset, and calling an empty function would throw, so loopback stands in.
  // This must come before the dependencies are moved into the state.
  std::string host =
      in.sync_deps.primary_lan_host ? in.sync_deps.primary_lan_host() : std::string("127.0.0.1");
  // Settings, preferences and host are copied in because they are needed again below; the peers
  // and both dependency sets are moved and must not be read from their sources afterwards.
  auto state = std::make_shared<AppState>(AppState{
      .paths = opened->paths,
      .device_id = opened->identity.deviceId,
      .pear_runtime_path = in.sidecar.runtime_path,
      .pear_bundle_path = in.sidecar.bundle_path,
      .pear_seed_path = root / "pear-seed.txt",
      .event_log = server->event_log,
      .pairings = server->pairings,
      .settings = shared(settings),
      .sync_events = server->sync_events,
      .advertised_host = shared(host),
      .clock = server->clock,
      .event_bus = server->event_bus,
      .blob_store = server->blob_dir,
      .download_limit_bytes = server->file_download_limit,
      .blob_requests = server->blob_download_requests,
      .blob_gc_pending = std::make_shared<std::atomic<bool>>(false),
      .keystore = std::make_shared<vc::storage::ProtectionKeystore>(),
      .server_status = server->status.status,
      .server_addr = server->status.addr,
      .peers = shared(std::move(opened->peers)),
      .peers_changed = std::make_shared<vc::runtime::Notify>(),
      .pending_pair_requests = server->pending_pair_requests,
      .sync_shared = server->shared_state,
      .prefs = std::make_shared<Blocking<vc::DesktopPrefs>>(prefs),
      .server_context = server,
      .supervisor_context = nullptr,
      .transport_mode = shared(settings.syncTransportMode),
      .pear_hub = shared(std::shared_ptr<vc::sync::PearConnector>()),
      .pear_worker = shared(std::shared_ptr<PearWorker>()),
      .pear_public_key = shared(std::optional<std::string>()),
      .mdns_registration = std::make_shared<Blocking<MdnsRegistration>>(nullptr),
      .sync_deps = std::move(in.sync_deps),
      .pear_deps = std::move(in.pear_deps),
  });
  // Filled in only now because it takes the state's own peer list, transport mode and Pear hub;
  // until this line the pointer is null.
  state->supervisor_context = vc::sync::sync_client_context_beside(
      *server, state->device_id, settings.deviceName, state->paths.peers, state->peers,
      state->transport_mode, state->pear_hub);
  // These values are a snapshot: later changes to the state's settings, preferences or host do not
  // reach them.
  return OpenedProfile{.state = state,
                       .settings = std::move(settings),
                       .prefs = std::move(prefs),
                       .advertised_host = std::move(host)};
}

}  // namespace vyr_desktop
