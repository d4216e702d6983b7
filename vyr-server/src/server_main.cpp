/*
 * Takes the server's arguments through to one finished sub-command. server_main sets up logging,
 * parses, creates the runtime and blocks on run_server, which settles the configuration and then
 * awaits the daemon or hands the command to run_admin. Failures travel back as Result values, and
 * an exception from building the runtime is turned into the same form.
 */
#include "server_main.h"

#include <exception>

#include "admin.h"
#include "config.h"
#include "daemon.h"
#include "log.h"
#include "runtime/runtime.h"

namespace vyr_server {
namespace {

namespace asio = boost::asio;

// Joins several lambdas into one callable, so that std::visit picks the overload by the command's
// type. A command type that no lambda accepts is a compile error.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Admin commands run to their end on this task; nothing else of the server runs meanwhile.
Result<> run_admin(const Config& config, const ServerCommand& command) {
  // RunCommand has a lambda only because visit must cover it: run_server sends that command to
  // run_daemon instead.
  return std::visit(
      Overloaded{
          [](const RunCommand&) -> Result<> { return {}; },
          [&](const PairCommand& c) { return create_pairing_command(config, c.name); },
          [&](const ReplaceCommand& c) { return replace_pairing_command(config, c.id); },
          [&](const RevokeCommand& c) { return revoke_pairing_command(config, c.id); },
          [&](const PairingsCommand&) -> Result<> {
            // visit needs one return type from all the lambdas, hence the explicit Result<> and
            // the empty success after the call.
            list_pairings_command(config);
            return {};
          },
          [&](const PeersCommand&) -> Result<> {
            print_outbound_peers(config);
            return {};
          },
          [&](const PurgeTombstonesCommand& c) {
            return purge_tombstones_command(config, c.yes_i_understand);
          },
      },
      command);
}

}  // namespace

asio::awaitable<Result<>> run_server(Cli cli, std::optional<PearPaths> default_pear) {
  // A file the operator named must be there: running on the defaults instead would start a
  // daemon on another folder and port than the one asked for.
  if (cli.config) vyr_core::log::logger("vyr_server").info("config: {}", cli.config->string());
  const std::filesystem::path config_file = cli.config.value_or(default_server_config_path());
  auto config = cli.config ? read_server_config_file(config_file) : load_server_config(config_file);
  if (!config) co_return std::unexpected(std::move(config.error()));
  if (default_pear) {
    // Each path is filled on its own: a file that names only the runtime still gets the default
    // bundle.
    if (!config->pear_runtime_path) config->pear_runtime_path = default_pear->first;
    if (!config->pear_bundle_path) config->pear_bundle_path = default_pear->second;
  }
  const ServerCommand command = cli.command.value_or(RunCommand{});
  if (std::holds_alternative<RunCommand>(command))
    co_return co_await run_daemon(std::move(*config), config_file);
  co_return run_admin(*config, command);
}

Result<> server_main(std::span<const std::string> args, std::optional<PearPaths> default_pear) {
  vyr_core::log::init_from_env();
  auto cli = parse_server_args(args);
  if (!cli) return std::unexpected(std::move(cli.error()));
  // Optional so that the construction can sit inside the try while the runtime lives on after it,
  // until reset().
  std::optional<vyr_core::runtime::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    return std::unexpected(vyr_core::Error(e.what()).context("create server async runtime"));
  }
  auto result = runtime->block_on(run_server(std::move(*cli), std::move(default_pear)));
  runtime.reset();
  // Two results are nested here: the outer one is the task's, the inner one what the command
  // returned.
  if (!result) return std::unexpected(std::move(result.error()));  // the task itself failed
  return std::move(*result);
}

}  // namespace vyr_server
