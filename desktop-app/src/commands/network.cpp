// The addresses this desktop may advertise, the host it advertises, the sync server's
// status, and forgetting all recorded sync progress.
#include <string>
#include <vector>

#include "app/app_state.h"
#include "commands/device_families.h"
#include "json/codec.h"
#include "json/write.h"
#include "log.h"
#include "storage/arrival_journal.h"
#include "storage/eventlog.h"
#include "sync/discovery/lan_addresses.h"
#include "sync/sync_stack.h"

namespace vyr_desktop {
namespace {

constexpr std::string_view kNetworkTarget = "vyr_desktop_lib::commands";

boost::asio::awaitable<CommandOutcome> list_lan_ips(CommandContext, CommandArgs) {
  std::string out;
  vc::json::write(vc::sync::list_lan_addresses(), out);
  co_return out;
}

boost::asio::awaitable<CommandOutcome> set_advertised_host(CommandContext ctx, CommandArgs args) {
  auto host = co_await ctx.state->advertised_host->write();
  *host = args.get<std::string>("host");
  co_return CommandOutcome("null");
}

boost::asio::awaitable<CommandOutcome> get_advertised_host(CommandContext ctx, CommandArgs) {
  std::string host;
  {
    auto guard = co_await ctx.state->advertised_host->read();
    host = *guard;
  }
  std::string out;
  vc::json::write_json_string(host, out);
  co_return out;
}

boost::asio::awaitable<CommandOutcome> get_server_status(CommandContext ctx, CommandArgs) {
  std::string status;
  std::optional<std::string> addr;
  std::optional<std::string> error;
  {
    auto status_guard = co_await ctx.state->server_status->read();
    auto addr_guard = co_await ctx.state->server_addr->read();
    status = *status_guard;
    addr = *addr_guard;
  }
  // The page may load after the failed start's event went by: the cause is kept for it.
  if (ctx.state->server_context) error = *co_await ctx.state->server_context->status.error->read();
  std::string out = "{\"status\":";
  vc::json::write_json_string(status, out);
  for (const auto& [key, value] :
       {std::pair{",\"addr\":", &addr}, std::pair{",\"error\":", &error}}) {
    out += key;
    if (*value) {
      vc::json::write_json_string(**value, out);
    } else {
      out += "null";
    }
  }
  out += '}';
  co_return out;
}

// Stops a running stack first, so that no session records a watermark between the clearing
// and the restart.
boost::asio::awaitable<CommandOutcome> force_full_resync(CommandContext ctx, CommandArgs) {
  auto state = ctx.state;
  const bool was_running = sync_stack_running(*state);
  if (was_running) co_await restart_sync_stack(state, false);
  SyncProgressCleared progress = co_await clear_sync_progress(*state);
  if (was_running) co_await restart_sync_stack(state, true);
  if (progress.failure) co_return std::unexpected(std::move(*progress.failure));
  if (progress.cleared > 0) {
    vc::log::logger(kNetworkTarget)
        .info("cleared {} sync watermark(s); peers replay on reconnect", progress.cleared);
  }
  co_return std::to_string(progress.cleared);
}

}  // namespace

boost::asio::awaitable<SyncProgressCleared> clear_sync_progress(AppState& state) {
  SyncProgressCleared out;
  auto pairings = co_await state.pairings->write();
  auto peers = co_await state.peers->write();
  out.cleared = vc::clear_sync_cursors(*pairings, *peers);
  if (out.cleared > 0) {
    auto saved = vc::save_pairing_file(state.paths.pairings, *pairings);
    if (saved) saved = vc::save_peer_file(state.paths.peers, *peers);
    if (!saved) out.failure = saved.error().message();
  }
  // The arrival positions would let a peer skip what the watermarks no longer hold back.
  if (state.event_log && state.event_log->arrivals) {
    if (auto reset = state.event_log->arrivals->reset(); !reset && !out.failure)
      out.failure = reset.error().message();
  }
  peers.unlock();
  pairings.unlock();
  co_return out;
}

void register_network_commands(CommandRegistry& registry) {
  registry.add("list_lan_ips", list_lan_ips);
  registry.add("set_advertised_host", set_advertised_host);
  registry.add("get_advertised_host", get_advertised_host);
  registry.add("get_server_status", get_server_status);
  registry.add("force_full_resync", force_full_resync);
}

}  // namespace vyr_desktop
