#pragma once
// The server mode's command line (program name "vyr-server"):
//   vyr-server [-c CONFIG] [run | pair [-n NAME] | replace --id ID | revoke --id ID |
//               pairings | peers | purge-tombstones [--yes-i-understand]] [-c CONFIG]
// `-c/--config` is accepted before or after the sub-command; `rotate` is a hidden second
// name of `replace`. Help and version requests come back as errors holding their text.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "errors.h"

namespace vyr_server {

using vyr_core::Result;

struct RunCommand {
  friend bool operator==(const RunCommand&, const RunCommand&) = default;
};
struct PairCommand {
  std::optional<std::string> name;
  friend bool operator==(const PairCommand&, const PairCommand&) = default;
};
struct ReplaceCommand {
  std::string id;
  friend bool operator==(const ReplaceCommand&, const ReplaceCommand&) = default;
};
struct RevokeCommand {
  std::string id;
  friend bool operator==(const RevokeCommand&, const RevokeCommand&) = default;
};
struct PairingsCommand {
  friend bool operator==(const PairingsCommand&, const PairingsCommand&) = default;
};
struct PeersCommand {
  friend bool operator==(const PeersCommand&, const PeersCommand&) = default;
};
struct PurgeTombstonesCommand {
  bool yes_i_understand = false;
  friend bool operator==(const PurgeTombstonesCommand&, const PurgeTombstonesCommand&) = default;
};

using ServerCommand = std::variant<RunCommand, PairCommand, ReplaceCommand, RevokeCommand,
                                   PairingsCommand, PeersCommand, PurgeTombstonesCommand>;

struct Cli {
  std::optional<std::filesystem::path> config;
  std::optional<ServerCommand> command;  // none: run
  friend bool operator==(const Cli&, const Cli&) = default;
};

inline constexpr std::string_view kServerProgramName = "vyr-server";
inline constexpr std::string_view kServerVersion = "0.7.3";

// Parses the arguments that follow the program name. The error is the parser's text: a
// usage error, or the help or version text when those were asked for.
Result<Cli> parse_server_args(std::span<const std::string> args);

}  // namespace vyr_server
