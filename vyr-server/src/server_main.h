#pragma once
// The entry of the server mode (`vyr-desktop server ...`): logging, the command line, the
// runtime, the configuration, then one admin command or the daemon.

#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli.h"
#include "hooks.h"

namespace vyr_server {

// `args` are the arguments after the mode word; `default_pear` the executable's worker
// paths, used where the configuration names none. The parse (no configuration is read when
// it fails; help and version requests are errors too), the runtime, then run_server on it.
// The caller prints a failure as "error: " and its chain and exits with status 1.
Result<> server_main(std::span<const std::string> args, std::optional<PearPaths> default_pear);

// Loads the configuration (from `cli.config` or the default path), fills in the default
// Pear paths the file leaves unset, and runs the sub-command.
boost::asio::awaitable<Result<>> run_server(Cli cli, std::optional<PearPaths> default_pear);

}  // namespace vyr_server
