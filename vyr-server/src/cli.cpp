/*
 * Turns the server's arguments into a `Cli` value with the CLI11 library. Options and sub-commands
 * are first bound to local variables, then the arguments are parsed, and at the end the
 * sub-command that was seen is copied into the result. Help, version and usage errors leave CLI11
 * as exceptions and are returned as errors that hold the text to show. The config path is passed
 * on but not opened here.
 */
#include "cli.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "config.h"

namespace vyr_server {
namespace {

constexpr const char* kIdHelp = "Pairing slot ID shown by `pairings`";

// CLI11's help ends in newlines, which would show as blank lines once the caller prints the error
// with its own line end.
std::string trim_trailing_newlines(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

Result<Cli> parse_server_args(std::span<const std::string> args) {
  CLI::App app("Headless Vyr sync peer + transcription daemon", std::string(kServerProgramName));
  app.set_version_flag("-V,--version", fmt::format("{} {}", kServerProgramName, kServerVersion));
  // At most one sub-command: `run pairings` is an error, while none at all is valid and leaves the
  // command empty.
  app.require_subcommand(0, 1);

  // CLI11 keeps references to this and the other bound variables and fills them during `parse`, so
  // they must live until then.
  std::string config;
  const std::string config_help =
      fmt::format("Path to config.toml (defaults to {})", default_server_config_path().string());
  CLI::Option* config_option =
      app.add_option("-c,--config", config, config_help)->option_text("CONFIG");

  CLI::App* run =
      app.add_subcommand("run", "Run the sync daemon (the default when no subcommand is given)");
  std::string name;
  CLI::App* pair = app.add_subcommand(
      "pair", "Generate + register a pairing payload for a phone or another device");
  CLI::Option* name_option =
      pair->add_option("-n,--name", name, "Human-readable label for the device being paired")
          ->option_text("NAME");
  std::string replace_id;
  CLI::App* replace = app.add_subcommand(
      "replace", "Replace an unused pairing invitation while preserving its slot and label");
  replace->add_option("--id", replace_id, kIdHelp)->option_text("ID")->required();
  std::string rotate_id;
  CLI::App* rotate = app.add_subcommand("rotate", "");
  rotate->group("");  // an old name, kept working but not shown
  rotate->add_option("--id", rotate_id, kIdHelp)->option_text("ID")->required();
  std::string revoke_id;
  CLI::App* revoke = app.add_subcommand("revoke", "Permanently revoke and remove one pairing slot");
  revoke->add_option("--id", revoke_id, kIdHelp)->option_text("ID")->required();
  CLI::App* pairings = app.add_subcommand(
      "pairings", "List pairing IDs and their claimed device, without printing secrets");
  CLI::App* peers = app.add_subcommand(
      "peers",
      "List outbound peer endpoints and persisted connection diagnostics, without secrets");
  bool confirmed = false;
  CLI::App* purge = app.add_subcommand(
      "purge-tombstones",
      "Permanently forget deletion records; stale backups may resurrect chats or messages");
  purge->add_flag("--yes-i-understand", confirmed,
                  "Required acknowledgement of the irreversible resurrection risk");
  // Lets a sub-command hand options it does not know to the main parser, so `pairings --config
  // x.toml` works. The empty filter selects all sub-commands, parsed or not, so this has to stay
  // after the last one is added.
  for (CLI::App* sub : app.get_subcommands({})) sub->fallthrough();

  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // Help and version requests derive from `ParseError`, so their handlers must stand before the
    // general one. Otherwise a help request would return a short exception message in place of the
    // help text.
    return vyr_core::fail(trim_trailing_newlines(app.help()));
  } catch (const CLI::CallForAllHelp&) {
    return vyr_core::fail(trim_trailing_newlines(app.help("", CLI::AppFormatMode::All)));
  } catch (const CLI::CallForVersion& e) {
    return vyr_core::fail(trim_trailing_newlines(e.what()));
  } catch (const CLI::ParseError& e) {
    return vyr_core::fail(trim_trailing_newlines(e.what()));
  }

  Cli cli;
  if (config_option->count() > 0) cli.config = std::filesystem::path(config);
  // At most one of these tests is true, so their order does not matter.
  if (run->parsed()) cli.command = RunCommand{};
  if (pair->parsed()) {
    // The count, not the text, decides: `--name ""` gives an empty name, and a missing option
    // gives none.
    cli.command = PairCommand{name_option->count() > 0 ? std::optional(name) : std::nullopt};
  }
  if (replace->parsed()) cli.command = ReplaceCommand{replace_id};
  if (rotate->parsed()) cli.command = ReplaceCommand{rotate_id};
  if (revoke->parsed()) cli.command = RevokeCommand{revoke_id};
  if (pairings->parsed()) cli.command = PairingsCommand{};
  if (peers->parsed()) cli.command = PeersCommand{};
  if (purge->parsed()) cli.command = PurgeTombstonesCommand{confirmed};
  return cli;
}

}  // namespace vyr_server
