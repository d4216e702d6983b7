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

#include "app_context.h"
#include "app_state.h"
#include "errors.h"
#include "runtime/runtime.h"
#include "shell.h"
#include "sync/pear/start.h"

namespace vyr_desktop {

struct SetupInputs {
  vyr_shell::Shell& shell;
  vc::runtime::Runtime& runtime;
  std::optional<WindowIcon> icon;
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

// The Pear seed in `path`, trimmed; a new 44-character seed when the file is missing,
// unreadable or blank, written 0600 through a temporary file. The seed is never logged.
using vc::sync::pear::load_or_create_pear_seed;

// The greatest stamp stored in any chat's log; chats that cannot be read are skipped.
std::optional<vc::sync::HlcTimestamp> latest_stored_hlc(vc::storage::EventLog& log);

}  // namespace vyr_desktop
