/*
 * Turns a data directory into a running application state. open_profile_state loads the
 * configuration, opens the stores and builds the state with its server and client contexts, which
 * share the same locks, channels and clock. setup_app calls it once the directory exists, then
 * starts advertising, Pear, LAN sync and the event forwarder as the preferences allow. The order
 * counts: the contexts are built from fields of the state, Pear is tried before the LAN tasks, and
 * the state is handed over before the tray is made.
 */
#include "setup.h"

#include <utility>

#include "profile/data_dir.h"
#include "desktop_prefs.h"
#include "profile/identity.h"
#include "log.h"
#include "profile/pairings.h"
#include "pear_control.h"
#include "profile/peers.h"
#include "profile/settings.h"
#include "sidecar.h"
#include "storage/compaction.h"
#include "storage/eventlog.h"
#include "storage/stored_hlc.h"
#include "sync/blobs/blob_housekeeping.h"
#include "sync_forward.h"
#include "sync_stack.h"
#include "text/utf8.h"
#include "window_rules.h"

namespace vyr_desktop {
namespace {

constexpr std::string_view kSetupTarget = "vyr_desktop_lib";
constexpr std::size_t kSyncEventCapacity = 256;
constexpr std::size_t kEventBusCapacity = 256;
constexpr std::size_t kBlobRequestCapacity = 64;

// Puts a value behind a read-write lock and a shared pointer, so that the state and the contexts
// can hold one object instead of separate copies.
template <class T>
Shared<T> shared(T value) {
  return std::make_shared<vc::runtime::RwLock<T>>(std::move(value));
}

vyr_shell::TrayDescription tray_description(const context::RgbaImage& icon) {
  vyr_shell::TrayDescription description;
  description.id = "main";
  description.title = "Vyr";
  description.tooltip = "Vyr";
  description.items = {{kTrayShow, "Show Vyr"}, {kTrayQuit, "Quit"}};
  description.icon_width = icon.width;
  description.icon_height = icon.height;
  description.icon_rgba = icon.rgba;
  return description;
}

}  // namespace

std::optional<vc::HlcTimestamp> latest_stored_hlc(vc::storage::EventLog& log) {
  return vc::storage::highest_stored_hlc(log);
}

// Failures are treated in two ways. Unreadable settings, pairings or peers give way to defaults or
// empty lists, while a failed identity, event log or blob folder ends the call with its error.
vc::Result<OpenedProfile> open_profile_state(ProfileInputs in) {
  const std::filesystem::path& root = in.root;
  vc::remove_stale_temp_files(root, vc::now_unix_ms());
  vc::DataDirPaths paths = vc::data_dir_paths_new(root);
  // Settings come before the identity because load_or_create_identity is given the device name
  // from them; when they cannot be loaded, the default name is used.
  auto loaded_settings = vc::load_app_settings(paths.settings);
  vc::AppSettings settings = loaded_settings ? *loaded_settings : vc::default_app_settings();
  vc::DesktopPrefs prefs = vc::load_desktop_prefs(root);
  auto identity = vc::load_or_create_identity(paths.identity, settings.deviceName);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto pairings = vc::load_pairing_file(paths.pairings);
  auto peers = vc::load_peer_file(paths.peers);
  // Kept in a local because both the state and the client context below receive this same lock.
  auto peers_lock = shared(peers ? std::move(*peers) : std::vector<vc::OutboundPeer>{});
  auto peers_changed = std::make_shared<vc::runtime::Notify>();
  auto event_log = vc::storage::event_store_open(paths.events);
  if (!event_log) return std::unexpected(std::move(event_log.error()));
  // Compaction runs before the log is placed in the state or a context, so nothing built here is
  // using it yet.
  if (in.compact_logs) vc::storage::compact_event_logs(**event_log);
  auto blob_dir = vc::sync::sweep_stale_blob_parts(paths.blobs);
  if (!blob_dir) return std::unexpected(std::move(blob_dir.error()));
  vc::runtime::BroadcastSender<vc::storage::SyncEvent> sync_events(kSyncEventCapacity);
  vc::runtime::BroadcastSender<vc::ChatEventWire> event_bus(kEventBusCapacity);
  vc::runtime::BroadcastSender<vc::sync::BlobDownloadRequest> blob_requests(kBlobRequestCapacity);
  // An atomic behind a shared pointer: the state and the server context hold the same one, so a
  // new limit stored through either is seen by both.
  auto download_limit =
      std::make_shared<std::atomic<std::uint64_t>>(settings.automaticFileDownloadLimitBytes);
  std::string host =
      in.sync_deps.primary_lan_host ? in.sync_deps.primary_lan_host() : std::string("127.0.0.1");
  // The log must be open by now, since its highest stamp seeds the clock. If the log holds a stamp
  // from 12:05 and the system clock says 12:00, new stamps still have to sort after the stored
  // one.
  auto clock = std::make_shared<vc::HlcClock>(identity->deviceId,
                                                    vc::storage::highest_stored_hlc(**event_log));
  // Both conditions are needed for "starting": a caller that passes true while the preference is
  // off still gets "stopped".
  auto status = vc::sync::new_server_status(
      in.starting_when_sync_enabled && prefs.syncServerEnabled ? "starting" : "stopped");
  // The two contexts start as null and are filled in afterwards, because they are built from
  // shared pointers that this object creates, such as the pairings and the pending requests.
  auto state = std::make_shared<AppState>(AppState{
      .paths = paths,
      .device_id = identity->deviceId,
      .pear_runtime_path = in.sidecar.runtime_path,
      .pear_bundle_path = in.sidecar.bundle_path,
      .pear_seed_path = root / "pear-seed.txt",
      .event_log = *event_log,
      .pairings = shared(pairings ? std::move(*pairings) : std::vector<vc::Pairing>{}),
      .settings = shared(settings),
      .sync_events = sync_events,
      .advertised_host = shared(host),
      .clock = clock,
      .event_bus = event_bus,
      .blob_store = *blob_dir,
      .download_limit_bytes = download_limit,
      .blob_requests = blob_requests,
      .blob_gc_pending = std::make_shared<std::atomic<bool>>(false),
      .keystore = std::make_shared<vc::storage::ProtectionKeystore>(),
      .server_status = status.status,
      .server_addr = status.addr,
      .peers = peers_lock,
      .peers_changed = peers_changed,
      .pending_pair_requests = std::make_shared<vc::sync::PendingPairRequests>(),
      .sync_shared = vc::sync::new_sync_shared_state(settings.discoverable),
      .prefs = std::make_shared<Blocking<vc::DesktopPrefs>>(prefs),
      .server_context = nullptr,
      .supervisor_context = nullptr,
      .transport_mode = shared(settings.syncTransportMode),
      .pear_hub = shared(std::shared_ptr<vc::sync::PearConnector>()),
      .pear_worker = shared(std::shared_ptr<PearWorker>()),
      .pear_public_key = shared(std::optional<std::string>()),
      .mdns_registration = std::make_shared<Blocking<MdnsRegistration>>(nullptr),
      .sync_deps = std::move(in.sync_deps),
      .pear_deps = std::move(in.pear_deps),
  });
  // Takes the state's own shared pointers, so the server and the rest of the application work on
  // the same pairings, event log and pending requests.
  state->server_context = std::make_shared<vc::sync::SyncServerContext>(vc::sync::SyncServerContext{
      .local_device_id = state->device_id,
      .local_device_name = settings.deviceName,
      .pairings_path = paths.pairings,
      .pairings = state->pairings,
      .event_log = state->event_log,
      .clock = clock,
      .sync_events = sync_events,
      .event_bus = event_bus,
      .blob_dir = *blob_dir,
      .file_download_limit = download_limit,
      .blob_download_requests = blob_requests,
      .status = status,
      .pending_pair_requests = state->pending_pair_requests,
      .shared_state = state->sync_shared,
      .live_registry = std::make_shared<vc::sync::LiveConnectionRegistry>(),
  });
  // Dereferences the server context, so that one must be set first. The mode and the hub are
  // passed as shared locks: the hub is still null here, and the client side can see the one a
  // later Pear start publishes.
  state->supervisor_context = vc::sync::sync_client_context_beside(
      *state->server_context, state->device_id, settings.deviceName, paths.peers, peers_lock,
      state->transport_mode, state->pear_hub);
  // The moves come last because the state and both contexts above still read these values.
  return OpenedProfile{.state = state,
                       .settings = std::move(settings),
                       .prefs = std::move(prefs),
                       .advertised_host = std::move(host)};
}

vc::Result<std::shared_ptr<AppState>> setup_app(SetupInputs in) {
  auto& log = vc::log::logger(kSetupTarget);
  // 1-3: the data directory.
  auto resolved = in.data_dir ? in.data_dir() : vc::desktop_data_dir();
  if (!resolved)
    return std::unexpected(std::move(resolved.error()).context("resolve app data dir"));
  std::filesystem::path root = *resolved;
  // The folder has to exist before open_profile_state reads or creates files in it.
  if (auto made = vc::create_data_dir(root); !made) return std::unexpected(std::move(made.error()));
  // 4: the worker's files.
  auto resources = in.shell.resource_folder();
  if (!resources) return vc::fail("resolve resource dir: the executable's folder is unknown");
  // 5-16, 18-19: configuration, stores, channels, clock, the state and its contexts.
  auto opened = open_profile_state(ProfileInputs{
      .root = root,
      .sidecar = desktop_sidecar_paths(*resources, in.dev_sidecar),
      .sync_deps = std::move(in.sync_deps),
      .pear_deps = std::move(in.pear_deps),
      .compact_logs = true,
      .starting_when_sync_enabled = true,
  });
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::shared_ptr<AppState> state = opened->state;
  // These references point into opened, which lives until the function returns; only the state is
  // held separately.
  const vc::AppSettings& settings = opened->settings;
  const vc::DesktopPrefs& prefs = opened->prefs;
  const std::string& host = opened->advertised_host;
  vc::runtime::BroadcastSender<vc::storage::SyncEvent> sync_events = state->sync_events;
  // 17: advertise only when sync runs and the device wants to be found.
  if (prefs.syncServerEnabled && settings.discoverable) {
    announce_mdns_with_host(*state, host, settings.port);
  } else {
    log.info("mDNS advertising disabled (discoverable = false, or sync off)");
  }
  // 20: the first start of the sync stack.
  if (prefs.syncServerEnabled) {
    // Blocks set-up until the Pear start has succeeded or failed, so its outcome is settled before
    // the LAN tasks are spawned.
    auto pear = in.runtime.block_on(start_pear_worker(state, settings.syncTransportMode));
    // There are two layers to check: the outer result is block_on's own, the inner one that of the
    // Pear start. Either error is only logged, so LAN sync still starts when Pear cannot.
    if (!pear || !*pear) {
      const vc::Error& e = !pear ? pear.error() : pear->error();
      vc::log::logger("vyr_pear").error("start Pear transport: {}", e.message());
    }
    // The tasks are spawned before the mutex is taken, so the lock covers only the move of the
    // handle into the state.
    SyncStackHandle handle = spawn_lan_sync_tasks(state, settings.port, in.runtime.executor());
    std::lock_guard lock(*state->sync_stack_mutex);
    *state->sync_stack = std::move(handle);
  } else {
    log.info("sync stack disabled (syncServerEnabled = false)");
  }
  // 21: the forwarder; events sent before this subscription are not seen by the page.
  vyr_shell::Shell* shell = &in.shell;
  // Captures the shell's pointer by value rather than in, because the forwarder keeps calling this
  // after setup_app has returned and its parameter is gone. The shell must therefore outlive the
  // task.
  EmitFn emit = [shell](std::string event, std::string payload) {
    return shell->emit(std::move(event), std::move(payload));
  };
  // subscribe() runs here, while the arguments are evaluated, and not when the spawned task first
  // gets to run.
  in.runtime.spawn(forward_sync_events_to_webview(std::move(emit), sync_events.subscribe()));
  // 22: from here every command reaches the state.
  if (in.hand_over) in.hand_over(state);
  // 23: the tray. Without a bus or a tray host the application runs without one.
  if (!in.icon) return vc::fail("no window icon configured");
  // A returned value is the error text; an empty optional means that the tray was made.
  if (auto no_tray = in.shell.create_tray(tray_description(*in.icon))) {
    log.warn("no tray icon: {}", *no_tray);
  }
  // 24.
  if (prefs.startMinimized) hide_or_minimize_main(in.shell);
  return state;
}

}  // namespace vyr_desktop
