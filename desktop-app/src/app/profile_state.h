#pragma once
// The profile's state as both set-ups (the desktop's and the command line's) open it: the
// configuration, the stores, the channels and the application state with its sync contexts.
// Also the Pear seed file and the greatest stored stamp that seeds the clock.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "errors.h"
#include "sync/pear/start.h"

namespace vyr_desktop {

// What both set-ups (the desktop's and the command line's) decide for themselves; the rest of
// the state comes from the data directory.
struct ProfileInputs {
  std::filesystem::path root;  // exists already
  vc::sync::pear::SidecarPaths sidecar;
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

using vc::sync::pear::load_or_create_pear_seed;

// The greatest stamp stored in any chat's log; chats that cannot be read are skipped.
std::optional<vc::HlcTimestamp> latest_stored_hlc(vc::storage::EventLog& log);

}  // namespace vyr_desktop
