#include "cli/cli.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/peer_list.h"
#include "app/profile_state.h"
#include "json/codec.h"
#include "log.h"
#include "os/files.h"
#include "profile/data_dir.h"
#include "profile/data_dir_lock.h"
#include "profile/identity.h"
#include "profile/pairing_file_writer.h"
#include "profile/pairing_text.h"
#include "profile/pairings.h"
#include "profile/peer_checks.h"
#include "profile/peers.h"
#include "profile/settings.h"
#include "runtime/runtime.h"
#include "runtime/shutdown.h"
#include "runtime/task.h"
#include "storage/chat_log.h"
#include "storage/eventlog.h"
#include "storage/sync_events.h"
#include "sync/client/client_context.h"
#include "sync/client/clock_skew_words.h"
#include "sync/client/peer_records.h"
#include "sync/client/sync_outcomes.h"
#include "sync/pear_control.h"
#include "sync/sidecar.h"
#include "sync/sync_stack.h"
#include "sync/sync_wiring.h"
#include "text/terminal_text.h"
#include "text/utf8.h"
#include "wall_clock.h"

namespace vyr_desktop {

const char* const kCliUsage =
    "Vyr headless client\n"
    "\n"
    "Usage:\n"
    "  vyr-desktop client run\n"
    "  vyr-desktop --no-gui\n"
    "  vyr-desktop client status\n"
    "  vyr-desktop client peers\n"
    "  vyr-desktop client sync [--seconds <n>]\n"
    "  vyr-desktop client pair create [--name <label>]\n"
    "  vyr-desktop client pair add --file <pairing.json>\n"
    "  vyr-desktop client pair add --json <pairing-json>\n"
    "\n"
    "The CLI uses the same profile, identity, settings, and peers as Vyr Desktop.\n"
    "One process at a time runs, syncs or pairs on a profile (the GUI, a headless client\n"
    "or a server); status and peers also work beside it.\n"
    "\n"
    "Profile folder: $VYR_DATA_DIR when set, else the desktop's own folder.\n"
    "Port: \"port\" in settings.json in that folder, beside \"deviceName\" (8765 without them;\n"
    "0 takes any free port).\n"
    "The CLI has no command to write or read messages: it runs, syncs and pairs a profile.\n"
    "`sync` prints each enabled peer's outcome and fails when none was synced.";

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Args = std::vector<std::string>;

constexpr std::uint64_t kDefaultSyncSeconds = 15;

// One result line; flushed, so that a reader on a pipe sees it while the command waits.
template <class... A>
void say(fmt::format_string<A...> f, A&&... a) {
  fmt::print(stdout, f, std::forward<A>(a)...);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Text another device chose, made harmless for the terminal; tabs stay (they separate the
// columns of `peers` only between fields we write).
std::string shown(std::string_view remote) { return vc::escape_terminal_controls(remote, "\t"); }

std::string_view mode_shown(vc::SyncTransportMode mode) {
  switch (mode) {
    case vc::SyncTransportMode::localOnly:
      return "LocalOnly";
    case vc::SyncTransportMode::pearOnly:
      return "PearOnly";
    case vc::SyncTransportMode::localPreferred:
      return "LocalPreferred";
    case vc::SyncTransportMode::pearPreferred:
      return "PearPreferred";
  }
  return "LocalOnly";
}

// The value after the first exact `name`; none when absent or last.
std::optional<std::string> option_value(const Args& args, std::string_view name) {
  auto it = std::find(args.begin(), args.end(), name);
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

vc::Result<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+'))
    text.remove_prefix(1);
  else if (text.empty())
    return vc::fail("cannot parse integer from empty string");
  if (text.empty()) return vc::fail("invalid digit found in string");
  std::uint64_t value = 0;
  bool too_large = false;
  for (char c : text) {
    if (c < '0' || c > '9') return vc::fail("invalid digit found in string");
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
      too_large = true;
    else
      value = value * 10 + digit;
  }
  if (too_large) return vc::fail("number too large to fit in target type");
  return value;
}

// The longest wait the steady timer takes without its deadline overflowing.
std::chrono::seconds clamped_seconds(std::uint64_t seconds) {
  using Dur = asio::steady_timer::clock_type::duration;
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(Dur::max()) / 4;
  if (seconds > static_cast<std::uint64_t>(limit.count())) return limit;
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// The sync server's bind error after a start, or none once it listens (or when the
// events end).
asio::awaitable<std::optional<std::string>> server_start_failure(
    vc::runtime::BroadcastReceiver<vc::storage::SyncEvent> events) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) {
      if (event.error().kind == vc::runtime::RecvError::Kind::lagged) continue;
      co_return std::nullopt;
    }
    const std::string_view kind = vc::storage::sync_event_kind(*event);
    if (kind == "server-started") co_return std::nullopt;
    if (kind != "server-error") continue;
    const auto* message = event->find("message");
    co_return message != nullptr && message->is_string() ? message->as_string() : "unknown error";
  }
}

asio::awaitable<vc::AppSettings> copy_settings(const std::shared_ptr<AppState>& state) {
  auto read = co_await state->settings->read();
  co_return *read;
}

asio::awaitable<vc::Result<>> run_command(std::shared_ptr<AppState> state) {
  // Listened for before the start, so that a stop signal meanwhile still stops the stack.
  auto listener = vc::runtime::CtrlC::listen(co_await asio::this_coro::executor);
  if (!listener) co_return std::unexpected(std::move(listener.error()).context("wait for Ctrl+C"));
  if (auto started = co_await start_cli_client(state); !started) co_return started;
  say("Press Ctrl+C to stop.");
  co_await listener->wait();
  co_await restart_sync_stack(state, false);
  co_return vc::Result<>();
}

// One line for each enabled peer, from what its sessions recorded; whether any of them
// synced.
bool report_peer_outcomes(const std::vector<vc::OutboundPeer>& peers,
                          const vc::sync::SyncOutcomes& outcomes,
                          const vc::sync::PeerClockSkews& skews, vc::Clock::MonoTime window_end) {
  bool any_synced = false;
  for (const vc::OutboundPeer& p : peers) {
    if (p.disabled) continue;
    vc::sync::PeerSyncOutcome outcome = outcomes.of(p.id);
    if (auto skew = skews.of(p.id)) outcome.clock_skew = vc::sync::describe_clock_skew(*skew);
    const vc::sync::SyncVerdict verdict = vc::sync::judge_sync_outcome(outcome, window_end);
    any_synced = any_synced || verdict.synced;
    say("{} ({}): {}", shown(p.label), shown(p.id), shown(verdict.text));
  }
  return any_synced;
}

// The stop ends the sessions before their supervisors record anything: a clock skew that
// kept events back this window is kept as the peer's lastError here.
asio::awaitable<void> record_clock_skews(vc::sync::SyncClientContext& ctx) {
  std::vector<std::string> ids;
  {
    auto peers = co_await ctx.peers->read();
    for (const vc::OutboundPeer& p : *peers) ids.push_back(p.id);
  }
  for (std::string& id : ids) {
    if (auto skew = ctx.clock_skews->of(id))
      co_await vc::sync::record_last_error(ctx, std::move(id),
                                           vc::sync::describe_clock_skew(*skew));
  }
}

asio::awaitable<vc::Result<>> sync_command(std::shared_ptr<AppState> state, Args args) {
  auto seconds = parse_seconds_option(args);
  if (!seconds) co_return std::unexpected(std::move(seconds.error()));
  if (*seconds == 0) co_return vc::fail("--seconds must be greater than zero");
  auto ex = co_await asio::this_coro::executor;
  auto listener = vc::runtime::CtrlC::listen(ex);
  if (!listener) co_return std::unexpected(std::move(listener.error()).context("wait for Ctrl+C"));
  auto outcomes = std::make_shared<vc::sync::SyncOutcomes>();
  state->supervisor_context->outcomes = outcomes;
  auto started = co_await start_cli_client(state);
  if (!started) co_return started;
  say("Syncing for {} seconds...", *seconds);
  asio::steady_timer timer(ex);
  timer.expires_after(clamped_seconds(*seconds));
  // A stop signal cuts the window short: the stack still stops in order.
  auto ended = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || listener->wait());
  const vc::Clock::MonoTime window_end = state->supervisor_context->time->mono();
  co_await restart_sync_stack(state, false);
  co_await record_clock_skews(*state->supervisor_context);
  if (ended.index() == 0) say("Sync window complete.");
  std::vector<vc::OutboundPeer> peers;
  {
    auto list = co_await state->peers->read();
    peers = *list;
  }
  // A window that synced nothing is a failure, whatever the reason: a script must not read
  // an unreachable or refusing peer as done.
  if (std::none_of(peers.begin(), peers.end(), [](const auto& p) { return !p.disabled; }))
    co_return vc::fail("no enabled peer to sync with (add one with `pair add`)");
  if (!report_peer_outcomes(peers, *outcomes, *state->supervisor_context->clock_skews, window_end))
    co_return vc::fail("no enabled peer was synced");
  co_return vc::Result<>();
}

asio::awaitable<vc::Result<>> pair_create(std::shared_ptr<AppState> state, Args args) {
  const std::string label = option_value(args, "--name").value_or("CLI pairing");
  const vc::AppSettings settings = co_await copy_settings(state);
  if (settings.syncTransportMode != vc::SyncTransportMode::localOnly) {
    auto started = co_await start_pear_worker(state, settings.syncTransportMode);
    if (!started) co_return std::unexpected(std::move(started.error()));
  }
  vc::Pairing pairing = vc::new_pairing_slot(label);
  {
    auto list = co_await state->pairings->write();
    // The file lock and the re-read keep a slot that a daemon on this folder saved meanwhile.
    vc::PairingFileWriter writer(state->paths.pairings);
    auto saved = writer.save(*list, [&](std::vector<vc::Pairing>& l) { l.push_back(pairing); });
    if (!saved) co_return std::unexpected(std::move(saved.error()));
  }
  vc::PairingPayload payload;
  payload.deviceId = state->device_id;
  payload.name = settings.deviceName;
  {
    auto host = co_await state->advertised_host->read();
    payload.host = *host;
  }
  payload.port = settings.port;
  payload.secret = pairing.secretB64;
  {
    auto key = co_await state->pear_public_key->read();
    payload.pearPublicKey = *key;
  }
  say("{}", vc::pairing_payload_to_json_pretty(payload));
  auto local = co_await start_pear_worker(state, vc::SyncTransportMode::localOnly);
  if (!local) co_return std::unexpected(std::move(local.error()));
  co_return vc::Result<>();
}

vc::Result<std::string> pairing_text(const Args& args) {
  if (auto file = option_value(args, "--file")) {
    auto text = vc::files::read_file(*file);
    if (text && !vc::utf8_is_valid(*text)) text = vc::fail("stream did not contain valid UTF-8");
    if (!text)
      return std::unexpected(
          std::move(text.error()).context(fmt::format("read pairing file {}", *file)));
    return std::move(*text);
  }
  if (auto json = option_value(args, "--json")) return std::move(*json);
  return vc::fail("pair add requires --file <path> or --json <pairing-json>");
}

asio::awaitable<vc::Result<>> pair_add(std::shared_ptr<AppState> state, Args args) {
  auto text = pairing_text(args);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto pairing = vc::incoming_pairing_from_json_str(vc::trim_white_space(*text), false);
  if (!pairing) co_return std::unexpected(std::move(pairing.error()).context("parse pairing JSON"));
  auto checked = vc::check_incoming_pairing(*pairing, state->device_id,
                                            "cannot add this device's own pairing");
  if (!checked) co_return vc::fail(std::move(checked.error()));
  auto added = co_await add_checked_peer(
      *state, vc::outbound_peer_from_pairing(*pairing, vc::now_unix_ms()));
  if (!added) co_return vc::fail(std::move(added.error()));
  say("Pairing added.");
  co_return vc::Result<>();
}

asio::awaitable<vc::Result<>> pair_command(std::shared_ptr<AppState> state, Args args) {
  if (!args.empty() && args[0] == "create")
    co_return co_await pair_create(std::move(state), Args(args.begin() + 1, args.end()));
  if (!args.empty() && args[0] == "add")
    co_return co_await pair_add(std::move(state), Args(args.begin() + 1, args.end()));
  co_return vc::fail("usage: vyr-desktop client pair <create|add> [options]");
}

// What `status` and `peers` show of a profile.
struct ProfileView {
  vc::DataDirPaths paths;
  vc::AppSettings settings;
  std::string device_id;
  std::vector<vc::OutboundPeer> peers;
  std::size_t pairings = 0;
};

// A data file's record, or none when it is absent, unreadable or not a valid record. A
// reader beside a running writer neither mends nor sets aside what it cannot read: that is
// the writer's to do.
template <class Doc>
std::optional<Doc> read_record_only(const std::filesystem::path& path) {
  auto bytes = vc::read_data_file(path);
  if (!bytes || !*bytes || (*bytes)->empty()) return std::nullopt;
  auto doc = vc::json::from_text<Doc>(**bytes);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// The profile as its files stand, written by nothing: the folder belongs to the process
// that holds its lock. Its identity must be readable; every other file reads as the
// writers load it (defaults, no peers, no pairings) when it is not.
vc::Result<ProfileView> read_profile_view(const std::filesystem::path& root) {
  ProfileView v{.paths = vc::data_dir_paths_new(root)};
  auto identity = read_record_only<vc::DesktopIdentity>(v.paths.identity);
  if (!identity)
    return vc::fail("read identity from {}: missing or unreadable, and the folder is in use",
                    v.paths.identity.string());
  v.device_id = identity->deviceId;
  v.settings =
      read_record_only<vc::AppSettings>(v.paths.settings).value_or(vc::default_app_settings());
  if (auto peers = read_record_only<vc::PeerFile>(v.paths.peers)) v.peers = std::move(peers->peers);
  if (auto pairings = read_record_only<vc::PairingFile>(v.paths.pairings))
    v.pairings = pairings->pairings.size();
  return v;
}

asio::awaitable<ProfileView> view_of(std::shared_ptr<AppState> state) {
  ProfileView v{.paths = state->paths, .device_id = state->device_id};
  v.settings = *co_await state->settings->read();
  v.peers = *co_await state->peers->read();
  v.pairings = (co_await state->pairings->read())->size();
  co_return v;
}

// The profile for a reader. A folder that no other process holds is opened as the writers
// open it (a fresh one gets its identity), under its lock; one that another process holds
// (a running window or daemon) is only read.
asio::awaitable<vc::Result<ProfileView>> open_profile_view() {
  auto root = vc::cli_data_dir();
  if (!root) co_return std::unexpected(std::move(root.error()));
  std::error_code ec;
  if (!std::filesystem::is_directory(*root, ec)) {
    if (auto made = vc::create_data_dir(*root); !made)
      co_return std::unexpected(std::move(made.error()));
  }
  auto owner = vc::DataDirLock::acquire(*root);
  if (!owner) co_return read_profile_view(*root);
  auto opened = open_cli_context(nullptr);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return co_await view_of(std::move(*opened));
}

vc::Result<> peers_command(const ProfileView& v) {
  if (v.peers.empty()) {
    say("No outbound peers configured.");
    return {};
  }
  for (const vc::OutboundPeer& p : v.peers) {
    say("{}\t{}\t{}\t{}:{}\tlast seen: {}\t{}", shown(p.id), shown(p.label),
        p.disabled ? "disabled" : "enabled", shown(p.host), p.port,
        p.lastSeenAt ? std::to_string(*p.lastSeenAt) : std::string("never"),
        p.pearPublicKey ? "Pear/LAN" : "LAN");
  }
  return {};
}

vc::Result<> status_command(const ProfileView& v) {
  say("Profile: {}", v.paths.root.string());
  say("Device: {} ({})", v.settings.deviceName, v.device_id);
  say("Transport: {}", mode_shown(v.settings.syncTransportMode));
  say("Port: {}", v.settings.port);
  const auto enabled = std::count_if(v.peers.begin(), v.peers.end(),
                                     [](const vc::OutboundPeer& p) { return !p.disabled; });
  say("Peers: {} ({} enabled)", v.peers.size(), enabled);
  say("Inbound pairings: {}", v.pairings);
  auto chats = vc::storage::event_log_list_chat_ids_in(v.paths.events);
  if (!chats) return std::unexpected(std::move(chats.error()));
  say("Chats: {}", chats->size());
  return {};
}

}  // namespace

vc::Result<std::shared_ptr<AppState>> open_cli_context(vc::DataDirLock* owner) {
  auto root = vc::cli_data_dir();
  if (!root) return std::unexpected(std::move(root.error()));
  if (auto made = vc::create_data_dir(*root); !made)
    return std::unexpected(std::move(made.error()));
  if (owner != nullptr) {
    auto lock = vc::DataDirLock::acquire(*root);
    if (!lock) return std::unexpected(std::move(lock.error()));
    *owner = std::move(*lock);
  }
  auto sidecar = default_sidecar_paths(dev_sidecar_folder(), locate_executable);
  if (!sidecar) return std::unexpected(std::move(sidecar.error()));
  auto opened = open_profile_state(ProfileInputs{
      .root = *root,
      .sidecar = std::move(*sidecar),
      .sync_deps = default_sync_deps(),
      .pear_deps = default_pear_deps(),
  });
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::move(opened->state);
}

vc::Result<std::uint64_t> parse_seconds_option(const std::vector<std::string>& args) {
  auto it = std::find(args.begin(), args.end(), "--seconds");
  if (it == args.end()) return kDefaultSyncSeconds;
  if (it + 1 == args.end()) return vc::fail("--seconds requires a value");
  auto value = parse_u64(*(it + 1));
  if (!value)
    return std::unexpected(
        std::move(value.error()).context("--seconds must be a positive integer"));
  return *value;
}

asio::awaitable<vc::Result<>> start_cli_client(std::shared_ptr<AppState> state) {
  // Subscribed before the start, so that the server's first event cannot pass unseen.
  auto events = state->sync_events.subscribe();
  co_await restart_sync_stack(state, true);
  if (auto failure = co_await server_start_failure(std::move(events))) {
    co_await restart_sync_stack(state, false);
    co_return vc::fail("sync server could not start: {}; choose another \"port\" in {}", *failure,
                       state->paths.settings.string());
  }
  auto settings = co_await state->settings->read();
  say("Vyr client running as {} on port {} ({})", settings->deviceName, settings->port,
      mode_shown(settings->syncTransportMode));
  co_return vc::Result<>();
}

asio::awaitable<vc::Result<>> run_cli_command(std::string command, std::vector<std::string> args) {
  // Status and peers only read, so they work beside a running window or daemon.
  if (command == "status" || command == "peers") {
    auto view = co_await open_profile_view();
    if (!view) co_return std::unexpected(std::move(view.error()));
    co_return command == "status" ? status_command(*view) : peers_command(*view);
  }
  // Running, syncing and pairing write the folder (events, peers, pairings): they own it for
  // as long as they run.
  vc::DataDirLock owner;
  auto opened = open_cli_context(&owner);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::shared_ptr<AppState> state = std::move(*opened);
  if (command == "run") co_return co_await run_command(std::move(state));
  if (command == "sync") co_return co_await sync_command(std::move(state), std::move(args));
  if (command == "pair") co_return co_await pair_command(std::move(state), std::move(args));
  co_return vc::fail("unknown client command '{}'\n\n{}", command, kCliUsage);
}

vc::Result<> run_cli(const std::vector<std::string>& args) {
  const std::string command = args.size() > 1 ? args[1] : std::string("run");
  // A help request anywhere does nothing else: `run --help` must not start a listener, nor
  // `pair create --help` make a credential.
  const bool help_asked =
      std::any_of(args.begin() + std::min<std::size_t>(args.size(), 1), args.end(),
                  [](const std::string& a) { return a == "-h" || a == "--help"; });
  if (command == "help" || help_asked) {
    std::fputs(kCliUsage, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return {};
  }
  vc::log::init_from_env();
  std::optional<vc::runtime::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    return std::unexpected(vc::Error(e.what()).context("create async runtime"));
  }
  std::vector<std::string> rest(args.size() > 2 ? args.begin() + 2 : args.end(), args.end());
  auto result = runtime->block_on(run_cli_command(command, std::move(rest)));
  runtime.reset();
  if (!result) return std::unexpected(std::move(result.error()));
  return std::move(*result);
}

}  // namespace vyr_desktop
