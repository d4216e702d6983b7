#include "setup.h"

#include <utility>

#include "desktop_prefs.h"
#include "log.h"
#include "pear_control.h"
#include "profile/data_dir.h"
#include "profile/settings.h"
#include "sidecar.h"
#include "storage/stored_hlc.h"
#include "sync/server/server_start.h"
#include "sync_forward.h"
#include "sync_stack.h"
#include "text/utf8.h"
#include "window_rules.h"

namespace vyr_desktop {
namespace {

constexpr std::string_view kSetupTarget = "vyr_desktop_lib";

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

vc::Result<OpenedProfile> open_profile_state(ProfileInputs in) {
  const std::filesystem::path& root = in.root;
  auto loaded_settings = vc::load_app_settings(vc::data_dir_paths_new(root).settings);
  vc::AppSettings settings = loaded_settings ? *loaded_settings : vc::default_app_settings();
  vc::DesktopPrefs prefs = vc::load_desktop_prefs(root);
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
  std::string host =
      in.sync_deps.primary_lan_host ? in.sync_deps.primary_lan_host() : std::string("127.0.0.1");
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
  state->supervisor_context = vc::sync::sync_client_context_beside(
      *server, state->device_id, settings.deviceName, state->paths.peers, state->peers,
      state->transport_mode, state->pear_hub);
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
    auto pear = in.runtime.block_on(start_pear_worker(state, settings.syncTransportMode));
    if (!pear || !*pear) {
      const vc::Error& e = !pear ? pear.error() : pear->error();
      vc::log::logger("vyr_pear").error("start Pear transport: {}", e.message());
    }
    SyncStackHandle handle = spawn_lan_sync_tasks(state, settings.port, in.runtime.executor());
    std::lock_guard lock(*state->sync_stack_mutex);
    *state->sync_stack = std::move(handle);
  } else {
    log.info("sync stack disabled (syncServerEnabled = false)");
  }
  // 21: the forwarder; events sent before this subscription are not seen by the page.
  vyr_shell::Shell* shell = &in.shell;
  EmitFn emit = [shell](std::string event, std::string payload) {
    return shell->emit(std::move(event), std::move(payload));
  };
  in.runtime.spawn(forward_sync_events_to_webview(std::move(emit), sync_events.subscribe()));
  // 22: from here every command reaches the state.
  if (in.hand_over) in.hand_over(state);
  // 23: the tray. Without a bus or a tray host the application runs without one.
  if (!in.icon) return vc::fail("no window icon configured");
  if (auto no_tray = in.shell.create_tray(tray_description(*in.icon))) {
    log.warn("no tray icon: {}", *no_tray);
  }
  // 24.
  if (prefs.startMinimized) hide_or_minimize_main(in.shell);
  return state;
}

}  // namespace vyr_desktop
