#pragma once
// The executable's mode table: the first argument picks the desktop application, the
// command-line client ("client", "--no-gui") or the server daemon ("server", "--server"),
// compared byte for byte. Each mode is an injected callable, so tests drive the dispatch
// without starting any of them.
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "errors.h"
#include "sync/pear/start.h"

namespace vyr_desktop {

namespace vc = vyr_core;

using SidecarPaths = vc::sync::pear::SidecarPaths;

struct ModeTable {
  // The desktop application; receives the arguments (only "--automation" means anything)
  // and returns the exit status.
  std::function<int(const std::vector<std::string>&)> desktop;
  // The command line: the whole list, the mode word first.
  std::function<vc::Result<>(std::vector<std::string>)> cli;
  // The daemon: the arguments after the mode word, and where the Pear worker lies.
  std::function<vc::Result<>(std::vector<std::string>, std::optional<SidecarPaths>)> server;
  std::function<std::optional<SidecarPaths>()> server_sidecar;
};

// Runs the mode of `args` (the program name dropped). A console mode's error is written to
// `err` as "error: " and its full chain, and gives status 1.
int dispatch_mode(std::vector<std::string> args, const ModeTable& modes, std::FILE* err = stderr);

}  // namespace vyr_desktop
