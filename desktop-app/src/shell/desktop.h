#pragma once
// The desktop mode: logging, the application context (built on a thread with an 8 MiB
// stack), the shell module, and the loop whose ready event runs the set-up and whose exit
// request stops the sync stack before the process ends.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "context/app_context.h"
#include "shell/dispatcher.h"
#include "shell/shell.h"

namespace vyr_desktop {

struct DesktopOptions {
  SyncStackDeps sync_deps;
  PearDeps pear_deps;
  // The page's commands, wired by the mode table; none: every call is unknown.
  std::shared_ptr<const CommandRegistry> registry;
  // The embedded interface files, handed to the context; none: an empty table.
  std::function<context::AssetTable()> assets;
  // The application context; by default built from `assets` on a thread of its own with an
  // 8 MiB stack.
  std::function<vc::Result<context::ApplicationContext>()> make_context;
  // The shell module's file; beside the executable by default.
  std::filesystem::path module_path;
};

// The shell module's file name, looked for in the executable's folder.
inline constexpr const char* kShellModuleName = "libvyr_shell_gtk.so";

// The window shell's configuration from the context: its window "main", identity, policy and
// icon, and the page's files served from the context's asset table; with `dev_server`,
// fetched from the development server under the development policy instead.
vyr_shell::ShellConfig shell_config_from(const context::ApplicationContext& context,
                                         bool dev_server = context::kPageFromDevServer);

// Answers the page's requests from `context`'s asset table, which must outlive the answer:
// each file with its content type, an HTML page with the policy extended by the script
// hashes and the page's own; a key not in the table (exact and case-sensitive) is none.
vyr_shell::AssetLookup page_asset_lookup(const context::ApplicationContext& context);

// Runs the desktop application until its loop ends; the exit status. A module that does not
// load is reported on standard error with status 1; a context that cannot be built, 101.
// A data folder another process holds: the window holding it is brought forward (status 0),
// else the refusal goes to standard error and a dialog naming the holder (status 1).
int run_desktop_app(const std::vector<std::string>& args, DesktopOptions options);

}  // namespace vyr_desktop
