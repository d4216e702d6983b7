#include "app/entry.h"

#include <fmt/format.h>

namespace vyr_desktop {

int dispatch_mode(std::vector<std::string> args, const ModeTable& modes, std::FILE* err) {
  const bool cli = !args.empty() && (args[0] == "client" || args[0] == "--no-gui");
  const bool server = !args.empty() && (args[0] == "server" || args[0] == "--server");
  if (!cli && !server) return modes.desktop(args);
  // There is no console to attach to on this platform: the console modes write to the
  // streams they were started with.
  vc::Result<> result;
  if (server) {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    result =
        modes.server(std::move(rest), modes.server_sidecar ? modes.server_sidecar() : std::nullopt);
  } else {
    result = modes.cli(std::move(args));
  }
  if (result) return 0;
  fmt::print(err, "error: {}\n", result.error().render());
  std::fflush(err);
  return 1;
}

}  // namespace vyr_desktop
