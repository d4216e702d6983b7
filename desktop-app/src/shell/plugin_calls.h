#pragma once
// The page's calls of the shell's own operations ("plugin:<module>|<command>"): each is
// checked against the grant table first, then carried out on the window shell.
#include <functional>
#include <string>
#include <string_view>

#include "context/grants.h"
#include "shell/shell.h"

namespace vyr_desktop {

struct PluginContext {
  const context::GrantTable& grants;
  std::string window_label = "main";  // the page's window, the caller of every call
  std::string version;                // answered by "plugin:app|version"
  // The page's Close button: the same handling as the window's own close request.
  std::function<void()> close_window;
};

// The answer of an operation this build cannot carry out.
inline constexpr std::string_view kUpdaterUnavailable =
    "the updater is not available on this platform";
// How a build without the shell's updater (this platform's) is updated; the page shows it
// in place of a check that could only fail (command get_update_support).
inline constexpr std::string_view kHowThisBuildIsUpdated =
    "This build has no built-in updater. Update Vyr the way it was installed: with your "
    "system's package manager, or by installing a newer build.";

// Answers `call` through its reply: the operation's result, the grant table's refusal, or
// the failure of the operation. False (nothing answered) for a granted name that is no
// operation here; the shell then answers "Command <name> not found".
bool handle_plugin_call(vyr_shell::Shell& shell, const PluginContext& context,
                        vyr_shell::CommandCall& call);

// Whether the shell may hand `url` to the desktop: a web, mail or telephone link.
bool is_external_link(std::string_view url);

}  // namespace vyr_desktop
