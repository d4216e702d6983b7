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

// `args` are the arguments after the mode word. Prints "error: <error with its causes>" on
// standard error and returns 1 on failure (help and version requests included); 0 on
// success. Call once per process, after setting the hooks.
int server_main(std::span<const std::string> args);

// The same without the printing: the parse (no configuration is read when it fails), the
// runtime, then run_server on it.
Result<> run_server_mode(std::span<const std::string> args, std::optional<PearPaths> default_pear);

// Loads the configuration (from `cli.config` or the default path), fills in the default
// Pear paths the file leaves unset, and runs the sub-command.
boost::asio::awaitable<Result<>> run_server(Cli cli, std::optional<PearPaths> default_pear);

}  // namespace vyr_server
