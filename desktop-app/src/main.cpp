// vyr-desktop: the desktop application, the command-line client or the server daemon,
// chosen by the first argument.
#include <string>
#include <vector>

#include "app/entry.h"
#include "cli/cli.h"
#include "commands/commands.h"
#include "context/embedded_assets.h"
#include "server_main.h"
#include "shell/desktop.h"
#include "sync/sidecar.h"
#include "sync/sync_wiring.h"

// Only fills a table of callbacks; dispatch_mode decides which of them run. The desktop's
// dependencies and command registry are made inside its callback, so building the table does not
// create them.
int main(int argc, char** argv) {
  // Skips the program name: an argc of 3 gives two arguments. With an argc of 0 both ends are
  // argv, so the list is empty instead of starting past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  vyr_desktop::ModeTable modes{
      .desktop =
          [](const std::vector<std::string>& a) {
            return vyr_desktop::run_desktop_app(
                a, vyr_desktop::DesktopOptions{
                       .sync_deps = vyr_desktop::default_sync_deps(),
                       .pear_deps = vyr_desktop::default_pear_deps(),
                       .registry = vyr_desktop::make_command_registry(),
                       .assets = vyr_desktop::context::embedded_asset_table,
                   });
          },
      .cli = [](std::vector<std::string> a) { return vyr_desktop::run_cli(a); },
      .server =
          [](std::vector<std::string> a, std::optional<vyr_desktop::SidecarPaths> sidecar) {
            // Stays empty when no sidecar was found, and server_main is still called.
            std::optional<vyr_server::PearPaths> pear;
            if (sidecar) pear.emplace(sidecar->runtime_path, sidecar->bundle_path);
            return vyr_server::server_main(a, std::move(pear));
          },
      .server_sidecar = []() -> std::optional<vyr_desktop::SidecarPaths> {
        auto paths = vyr_desktop::default_sidecar_paths(vyr_desktop::dev_sidecar_folder(),
                                                        vyr_desktop::locate_executable);
        // The lookup's error is dropped here: the caller learns only that there is no sidecar.
        if (!paths) return std::nullopt;
        return *paths;
      },
  };
  return vyr_desktop::dispatch_mode(std::move(args), modes);
}
