// The application settings and the desktop preferences.
#include <charconv>
#include <mutex>
#include <shared_mutex>

#include "commands/command_support.h"
#include "json/codec.h"
#include "os/platform.h"
#include "shell/plugin_calls.h"
#include "sync/pear_control.h"
#include "sync/sync_stack.h"

namespace vyr_desktop {

namespace {

std::string settings_reply(const vc::AppSettings& settings) {
  std::string out;
  vc::json::write(settings, out);
  return out;
}

boost::asio::awaitable<CommandOutcome> get_settings(CommandContext ctx, CommandArgs) {
  // The record is copied under the read guard, so the guard is gone before the JSON is written.
  vc::AppSettings copy;
  {
    auto guard = co_await ctx.state->settings->read();
    copy = *guard;
  }
  co_return settings_reply(copy);
}

// The port of a listening address "host:port": digits after the last colon, an optional
// leading plus sign, at most 65535.
std::optional<std::uint16_t> port_of_address(std::string_view addr) {
  // The last colon counts, so an IPv6 host keeps its own: "[::1]:8080" gives "8080". Without a
  // colon the whole text is parsed.
  auto colon = addr.rfind(':');
  auto text = colon == std::string_view::npos ? addr : addr.substr(colon + 1);
  // std::from_chars accepts no plus sign, so one is removed here; a second one makes the parse
  // fail.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Both checks are needed: "70000" does not fit 16 bits and sets ec, while "80a" parses as 80 but
  // stops before the end.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// Replaces the whole record, in the order file, shared copy, download limit, Pear, discoverable
// flag, advertisement. A failed save returns before anything in memory changes. A Pear failure is
// held back until the end, so the caller can get an error although the new settings are already
// saved and returned by get_settings.
boost::asio::awaitable<CommandOutcome> update_settings(CommandContext ctx, CommandArgs args) {
  auto state = ctx.state;
  vc::AppSettings settings = args.get<vc::AppSettings>("settings");
  if (auto saved = vc::save_app_settings(state->paths.settings, settings); !saved)
    co_return outcome_error(saved.error());
  {
    auto guard = co_await state->settings->write();
    *guard = settings;
  }
  state->download_limit_bytes->store(settings.automaticFileDownloadLimitBytes);
  bool running = sync_stack_running(*state);
  std::optional<std::string> pear_error;
  if (running) {
    auto pear = co_await start_pear_worker(state, settings.syncTransportMode);
    if (!pear) pear_error = "could not enable Pear: " + pear.error().message();
  } else {
    auto stopped = co_await start_pear_worker(state, vc::SyncTransportMode::localOnly);
    (void)stopped;  // stopping always succeeds
    // The call above was given localOnly, not the user's choice, so the chosen mode is recorded
    // here while the stack is off.
    auto guard = co_await state->transport_mode->write();
    *guard = settings.syncTransportMode;
  }
  // The discoverable flag and the advertisement follow the settings even when Pear could
  // not start: the LAN side must not keep advertising a device the user hid.
  {
    auto guard = co_await state->sync_shared->discoverable.write();
    *guard = settings.discoverable;
  }
  if (settings.discoverable && running) {
    // The configured port is only a fallback. If the server listens on 54321 and the settings now
    // say 9000, 54321 is announced, since that is where peers can connect.
    std::uint16_t port = settings.port;
    {
      auto addr = co_await state->server_addr->read();
      if (*addr) {
        if (auto listening = port_of_address(**addr)) port = *listening;
      }
    }
    co_await announce_mdns_service(state, port);
  } else {
    // Declared outside the locked block, so the old registration is destroyed after the mutex is
    // released.
    MdnsRegistration dropped;
    {
      std::unique_lock lock(state->mdns_registration->mutex);
      dropped = std::move(state->mdns_registration->value);
      state->mdns_registration->value.reset();
    }
  }
  if (pear_error) co_return outcome_error(std::move(*pear_error));
  co_return settings_reply(settings);
}

std::string prefs_reply(const vc::DesktopPrefs& prefs) {
  std::string out;
  vc::json::write(prefs, out);
  return out;
}

boost::asio::awaitable<CommandOutcome> get_desktop_prefs(CommandContext ctx, CommandArgs) {
  // The lambda returns a copy and drops the shared lock before the coroutine goes on.
  vc::DesktopPrefs copy = [&] {
    std::shared_lock lock(ctx.state->prefs->mutex);
    return ctx.state->prefs->value;
  }();
  co_return prefs_reply(copy);
}

// Works in the order start-up entry, file, memory, sync stack. Either of the first two steps can
// fail and return, and then the record in memory and the stack stay as they were.
boost::asio::awaitable<CommandOutcome> update_desktop_prefs(CommandContext ctx, CommandArgs args) {
  auto state = ctx.state;
  vc::DesktopPrefs prefs = args.get<vc::DesktopPrefs>("prefs");
  // Compared with the old record so that the start-up entry is touched only when the choice
  // changes.
  bool current = [&] {
    std::shared_lock lock(state->prefs->mutex);
    return state->prefs->value.launchOnStartup;
  }();
  if (prefs.launchOnStartup != current) {
    if (auto set = vc::platform::set_launch_on_startup(prefs.launchOnStartup); !set)
      co_return outcome_error(set.error());
  }
  if (auto saved = vc::save_desktop_prefs(state->paths.root, prefs); !saved)
    co_return outcome_error(saved.error());
  {
    std::unique_lock lock(state->prefs->mutex);
    state->prefs->value = prefs;
  }
  // Called on every successful update, whether or not syncServerEnabled changed.
  co_await restart_sync_stack(state, prefs.syncServerEnabled);
  co_return prefs_reply(prefs);
}

// Whether the shell can check for updates, and otherwise how this build is updated.
struct UpdateSupport {
  bool updater = false;
  std::optional<std::string> howUpdated;
};

constexpr auto json_record(vc::json::Tag<UpdateSupport>) {
  namespace j = vc::json;
  return j::record<UpdateSupport>("UpdateSupport", j::required("updater", &UpdateSupport::updater),
                                  j::optional("howUpdated", &UpdateSupport::howUpdated));
}

boost::asio::awaitable<CommandOutcome> get_update_support(CommandContext, CommandArgs) {
  std::string out;
  vc::json::write(
      UpdateSupport{.updater = false, .howUpdated = std::string(kHowThisBuildIsUpdated)}, out);
  co_return out;
}

}  // namespace

void register_settings_commands(CommandRegistry& registry) {
  registry.add("get_settings", get_settings);
  registry.add("update_settings", update_settings);
  registry.add("get_desktop_prefs", get_desktop_prefs);
  registry.add("update_desktop_prefs", update_desktop_prefs);
  registry.add("get_update_support", get_update_support);
}

}  // namespace vyr_desktop
