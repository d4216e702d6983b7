// The executable's mode table. Only the server mode is wired in this build.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "server_main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "server" || args[0] == "--server")) {
    return vyr_server::server_main(std::span<const std::string>(args).subspan(1));
  }
  std::fputs("error: this build runs only the server mode (vyr-desktop server)\n", stderr);
  return 1;
}
