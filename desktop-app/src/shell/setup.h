#pragma once
// The desktop's set-up: resolves the data directory, loads the configuration, opens the
// stores, builds the application state, starts the sync stack when the preferences enable
// it, starts the forwarder of sync events, builds the tray and hides the window when asked.
// Also the Pear seed file and the greatest stored stamp that seeds the clock.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app_state.h"
#include "context/app_context.h"
#include "errors.h"
#include "runtime/runtime.h"
#include "shell.h"
#include "sidecar.h"
#include "sync/pear/start.h"

namespace vyr_desktop {

// What both set-ups (the desktop's and the command line's) decide for themselves; the rest of
// the state comes from the data directory.
struct ProfileInputs {
  std::filesystem::path root;  // exists already
  SidecarPaths sidecar;
  SyncStackDeps sync_deps;
  PearDeps pear_deps;
  // The desktop compacts the event logs before it reads them; the command line never does.
  bool compact_logs = false;
  // The desktop starts the stack at once when its preferences enable sync: its status then
  // begins as "starting", else "stopped".
  bool starting_when_sync_enabled = false;
};

// The built state with the values it was built from, read once.
struct OpenedProfile {
  std::shared_ptr<AppState> state;
  vc::AppSettings settings;
  vc::DesktopPrefs prefs;
  std::string advertised_host;
};

// Loads the profile in `root` and builds the application state with its sync contexts: the
// settings and preferences (defaults when unreadable), the identity (created when missing),
// the pairings and peers (empty when unreadable), the event log, the swept blob folder, the
// channels, the advertised host and the clock seeded with the greatest stored stamp. Starts
// nothing. Errors: the identity's, the event log's and the blob folder's, as they are.
vc::Result<OpenedProfile> open_profile_state(ProfileInputs inputs);

struct SetupInputs {
  vyr_shell::Shell& shell;
  vc::runtime::Runtime& runtime;
  std::optional<context::RgbaImage> icon;
  SyncStackDeps sync_deps;
  PearDeps pear_deps;
  // The data directory; the desktop's own by default.
  std::function<vc::Result<std::filesystem::path>()> data_dir;
  // The worker's development folder (none in release builds).
  std::optional<std::filesystem::path> dev_sidecar;
  // Receives the state once it is built, before the tray.
  std::function<void(std::shared_ptr<AppState>)> hand_over;
};

// The set-up handler. Fails when the data directory, the identity, the event log or the
// blob folder cannot be had, or when there is no window icon ("no window icon configured").
// A missing tray is no failure: the application then runs without one.
vc::Result<std::shared_ptr<AppState>> setup_app(SetupInputs inputs);

using vc::sync::pear::load_or_create_pear_seed;

// The greatest stamp stored in any chat's log; chats that cannot be read are skipped.
std::optional<vc::HlcTimestamp> latest_stored_hlc(vc::storage::EventLog& log);

}  // namespace vyr_desktop
