#pragma once
// The desktop mode: logging, the application context (built on a thread with an 8 MiB
// stack), the shell module, and the loop whose ready event runs the set-up and whose exit
// request stops the sync stack before the process ends.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_context.h"
#include "app_state.h"
#include "dispatcher.h"

namespace vyr_desktop {

struct DesktopOptions {
  SyncStackDeps sync_deps;
  PearDeps pear_deps;
  std::shared_ptr<const CommandRegistry> registry;
  // The application context; generate_app_context by default.
  std::function<vc::Result<ApplicationContext>()> make_context;
  // The shell module's file; beside the executable by default.
  std::filesystem::path module_path;
};

// The shell module's file name, looked for in the executable's folder.
inline constexpr const char* kShellModuleName = "libvyr_shell_gtk.so";

// Runs the desktop application until its loop ends; the exit status. A module that does not
// load is reported on standard error with status 1; a context that cannot be built, 101.
int run_desktop_app(const std::vector<std::string>& args, DesktopOptions options);

}  // namespace vyr_desktop
