#pragma once
// The desktop's set-up: resolves the data directory, opens the profile's state
// (app/profile_state.h), starts the sync stack when the preferences enable it, starts the
// forwarder of sync events, builds the tray and hides the window when asked.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "context/app_context.h"
#include "errors.h"
#include "runtime/runtime.h"
#include "shell/shell.h"
#include "sync/pear/start.h"
#include "sync/sidecar.h"

namespace vyr_desktop {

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

}  // namespace vyr_desktop
