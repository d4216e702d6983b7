#include "shell/setup.h"

#include <utility>

#include "app/profile_state.h"
#include "log.h"
#include "profile/data_dir.h"
#include "shell/window_rules.h"
#include "sync/pear_control.h"
#include "sync/sidecar.h"
#include "sync/sync_forward.h"
#include "sync/sync_stack.h"

namespace vyr_desktop {
namespace {

constexpr std::string_view kSetupTarget = "vyr_desktop_lib";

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
