#include "daemon.h"

#include <memory>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "console.h"
#include "hooks.h"
#include "log.h"
#include "pear_start.h"
#include "profile/data_dir.h"
#include "profile/data_dir_lock.h"
#include "profile/pairing_file_writer.h"
#include "profile/peers.h"
#include "runtime/broadcast.h"
#include "runtime/shutdown.h"
#include "runtime/signals.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "storage/sync_events.h"
#include "sync/client_beside_server.h"
#include "sync/discovery/lan_addresses.h"
#include "sync/server/server.h"
#include "sync/server/server_start.h"
#include "watcher.h"

namespace vyr_server {
namespace {

namespace asio = boost::asio;
namespace rt = vyr_core::runtime;
namespace sync = vyr_core::sync;
using vyr_core::ChatEventWire;
using vyr_core::OutboundPeer;

spdlog::logger& daemon_log() { return vyr_core::log::logger(kDaemonLogTarget); }

// The data folder as the daemon holds it for its life, and the server context over it.
struct DaemonProfile {
  // Held for the daemon's life: one process writes a data folder at a time.
  vyr_core::DataDirLock lock;
  vyr_core::DataDirPaths paths;
  std::string device_id;
  std::shared_ptr<PairingRegistry> registry;
  std::shared_ptr<vyr_core::PairingFileWriter> writer;
  std::shared_ptr<rt::RwLock<std::vector<OutboundPeer>>> peers;
  std::shared_ptr<sync::SyncServerContext> server;
  // Our own receivers keep sends from failing for lack of listeners; the blob-request
  // channel has none, so a console request fails while no session is live.
  rt::BroadcastReceiver<vyr_core::storage::SyncEvent> kept_sync_events;
  rt::BroadcastReceiver<ChatEventWire> kept_event_bus;
};

// The tasks the daemon spawns, ended together at shutdown.
class DaemonTasks {
 public:
  void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
    tasks_.push_back(rt::spawn(ex, std::move(task)));
  }
  // A task that ends by itself at `stop()` (the accept loop and its sessions): signalled
  // rather than aborted, so that it closes its sockets in order and logs no failed accept.
  void add_until_stopped(rt::JoinHandle<void> task) { stopped_.push_back(std::move(task)); }
  rt::Shutdown stop() const { return stop_.subscribe(); }

  // None of the tasks watches for a shutdown of its own, so each is aborted; then each is
  // awaited until `limit` from now. The discovery's mDNS responder runs a thread of its
  // own, which must be gone before the runtime it posts to is; a task still running at
  // the limit ends with the runtime (appends and file writes are crash-safe).
  asio::awaitable<void> end_within(rt::SteadyClock::duration limit) {
    stop_.trigger();
    for (auto& task : tasks_) task.abort();
    const auto deadline = rt::SteadyClock::now() + limit;
    for (auto& task : stopped_) {
      const auto left = std::max(deadline - rt::SteadyClock::now(), rt::SteadyClock::duration{});
      (void)co_await rt::timeout(left, task.join());
    }
    for (auto& task : tasks_) {
      const auto left = std::max(deadline - rt::SteadyClock::now(), rt::SteadyClock::duration{});
      (void)co_await rt::timeout(left, task.join());
    }
  }

 private:
  rt::ShutdownSignal stop_;
  std::vector<rt::JoinHandle<void>> tasks_;
  std::vector<rt::JoinHandle<void>> stopped_;
};

// Listened for from the start, so that a Ctrl+C during start-up still shuts down in order
// once the start-up is through. None when it cannot be listened for.
std::shared_ptr<rt::CtrlC> listen_for_ctrl_c(const asio::any_io_executor& ex) {
  auto listening = rt::CtrlC::listen(ex);
  if (!listening) return nullptr;
  return std::make_shared<rt::CtrlC>(std::move(*listening));
}

// Completes on Ctrl+C, or at once when it cannot be listened for.
asio::awaitable<void> wait_ctrl_c(std::shared_ptr<rt::CtrlC> ctrl_c) {
  if (ctrl_c) co_await ctrl_c->wait();
}

asio::awaitable<Result<DaemonProfile>> open_daemon_profile(Config config) {
  const std::filesystem::path& root = config.data_dir;
  if (auto r = vyr_core::create_data_dir(root); !r) co_return std::unexpected(std::move(r.error()));
  auto lock = vyr_core::DataDirLock::acquire(root);
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  // Read before the list is loaded, as the watcher's starting point: a change another
  // process makes in between then shows as a change at the watcher's first look.
  const vyr_core::DataDirPaths paths = vyr_core::data_dir_paths_new(root);
  std::optional<std::string> pairings_text;
  if (auto bytes = vyr_core::read_data_file(paths.pairings); bytes && *bytes) {
    pairings_text = std::move(**bytes);
  }
  auto opened = sync::open_server_start(sync::ServerStartInputs{
      .root = root,
      .device_name = config.device_name,
      .compact_logs = true,
      .file_download_limit_bytes = automatic_file_download_limit_bytes(config),
      .discoverable = config.discoverable,
      .initial_status = "starting",
  });
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  daemon_log().info("identity: {} ({})", opened->identity.name,
                    short_device_id(opened->identity.deviceId));
  std::shared_ptr<PairingRegistry> registry = opened->context->pairings;
  {
    auto loaded = co_await registry->read();
    daemon_log().info("{} pairing(s) loaded", loaded->size());
  }

  auto writer = new_daemon_pairing_writer(paths.pairings, pairings_text);
  opened->context->pairing_writer = writer;
  opened->context->reload_changed_pairings = [path = paths.pairings, registry, writer] {
    return check_pairing_file(path, registry, writer);
  };
  co_return DaemonProfile{
      .lock = std::move(*lock),
      .paths = opened->paths,
      .device_id = opened->identity.deviceId,
      .registry = registry,
      .writer = writer,
      .peers = std::make_shared<rt::RwLock<std::vector<OutboundPeer>>>(std::move(opened->peers)),
      .server = opened->context,
      .kept_sync_events = opened->context->sync_events.subscribe(),
      .kept_event_bus = opened->context->event_bus.subscribe(),
  };
}

std::optional<MdnsAnnouncement> announce_when_discoverable(const Config& config,
                                                           const std::string& host,
                                                           const std::string& device_id) {
  if (!config.discoverable) {
    daemon_log().warn(
        "mDNS advertising disabled: QR/JSON pairing still works, but paired clients cannot "
        "recover automatically after this server's LAN address changes");
    return std::nullopt;
  }
  auto announced = server_hooks().announce_sync_service_mdns(host, config.port, device_id, "qr");
  if (announced) return std::move(*announced);
  daemon_log().warn("mDNS announce failed: {}", announced.error().render());
  return std::nullopt;
}

// The sync server's bound address from its first "server-started", or none after a
// "server-error" (or when the events end).
asio::awaitable<std::optional<std::string>> bound_server_addr(
    rt::BroadcastReceiver<vyr_core::storage::SyncEvent> events) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) {
      if (event.error().kind == rt::RecvError::Kind::lagged) continue;
      co_return std::nullopt;
    }
    const std::string_view kind = vyr_core::storage::sync_event_kind(*event);
    if (kind == "server-error") co_return std::nullopt;
    if (kind != "server-started") continue;
    const auto* addr = event->find("addr");
    if (addr == nullptr || !addr->is_string()) co_return std::nullopt;
    co_return addr->as_string();
  }
}

// Starts the accept loop on the host's wildcard address and, with a worker, routes the
// worker's connections to the port the server bound, not the configured one: a configured
// 0 means any free port, and a port that could not be bound may be another program's.
// The accept loop and its sessions end at the tasks' stop. A port that cannot be bound
// ends the start-up: a daemon without its server would run on, serving nobody.
asio::awaitable<Result<>> start_sync_server(DaemonTasks& tasks,
                                            std::shared_ptr<sync::SyncServerContext> server,
                                            std::string host, std::uint16_t port,
                                            std::filesystem::path config_file,
                                            std::shared_ptr<PearWorkerHandle> worker,
                                            std::shared_ptr<PearHubSlot> hub_slot) {
  const asio::ip::tcp::endpoint listen_addr = sync::wildcard_listen_addr_for_host(host, port);
  // The accept loop logs "sync server listening on" with the bound port once it has bound.
  daemon_log().info("starting sync server on {}", sync::socket_address_text(listen_addr));
  auto server_events = server->sync_events.subscribe();
  auto loop = co_await sync::start_server_accept_loop(tasks.stop(), listen_addr, server);
  // The operator's way out is the key in the file, which the bind error alone does not name.
  if (!loop) {
    co_return vyr_core::fail("start sync server: {}; choose another \"port\" in {}",
                             loop.error().render(), config_file.string());
  }
  tasks.add_until_stopped(std::move(*loop));
  // The worker's connections go to the port the server bound, not the configured one: a
  // configured 0 means any free port, and a port that could not be bound may be another
  // program's.
  if (worker) {
    auto addr = co_await bound_server_addr(std::move(server_events));
    co_await route_daemon_pear_connections(worker, std::move(hub_slot), std::move(addr));
  }
  co_return Result<>();
}

void start_peer_discovery(DaemonTasks& tasks, const asio::any_io_executor& ex, const Config& config,
                          const DaemonProfile& profile, std::shared_ptr<PearHubSlot> hub_slot) {
  auto client_ctx = sync::sync_client_context_beside(
      *profile.server, profile.device_id, config.device_name, profile.paths.peers, profile.peers,
      std::make_shared<rt::RwLock<SyncTransportMode>>(config.sync_transport_mode),
      std::move(hub_slot));
  tasks.spawn(ex, server_hooks().run_server_peer_discovery(std::move(client_ctx),
                                                           std::make_shared<rt::Notify>()));
}

// Transcription runs only when enabled and installed; either way the log says which.
void start_transcription(DaemonTasks& tasks, const asio::any_io_executor& ex, const Config& config,
                         const DaemonProfile& profile) {
  const std::filesystem::path whisper_dir =
      config.whisper_dir.value_or(config.data_dir / "whisper");
  if (!config.transcription_enabled) {
    daemon_log().info("auto-transcription disabled (transcription_enabled = false)");
  } else if (server_hooks().whisper_runtime_installed(whisper_dir) &&
             server_hooks().speech_model_present(whisper_dir)) {
    tasks.spawn(ex, server_hooks().run_transcription_dispatcher(TranscriptionInputs{
                        .device_id = profile.device_id,
                        .whisper_dir = whisper_dir,
                        .event_log = profile.server->event_log,
                        .blob_dir = profile.server->blob_dir,
                        .clock = profile.server->clock,
                        .event_bus = profile.server->event_bus,
                        .sync_events = profile.server->sync_events,
                    }));
    daemon_log().info("auto-transcription enabled (whisper dir {})", whisper_dir.string());
  } else {
    daemon_log().warn(
        "transcription_enabled = true but whisper-cli/model missing in {} \u2014 running as a "
        "pure relay (no transcripts). Install whisper-cli + ggml-tiny.bin there and restart.",
        whisper_dir.string());
  }
}

std::shared_ptr<ConsoleContext> console_context(const Config& config,
                                                const DaemonProfile& profile) {
  return std::make_shared<ConsoleContext>(ConsoleContext{
      .config = config,
      .pairings_path = profile.paths.pairings,
      .registry = profile.registry,
      .writer = profile.writer,
      .blob_requests = profile.server->blob_download_requests,
  });
}

// Says the daemon is up, then runs the console until its stop or a Ctrl+C.
asio::awaitable<void> serve_console_until_stopped(std::shared_ptr<ConsoleContext> console,
                                                  std::shared_ptr<rt::CtrlC> ctrl_c) {
  auto ex = co_await asio::this_coro::executor;
  daemon_log().info("vyr-server up. Type 'help' for commands; Ctrl-C to stop.");
  (void)co_await asio::experimental::make_parallel_group(
      asio::co_spawn(ex, wait_ctrl_c(std::move(ctrl_c)), asio::deferred),
      asio::co_spawn(ex, run_server_console(std::move(console)), asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

}  // namespace

std::string_view short_device_id(std::string_view id) { return id.substr(0, 8); }

asio::awaitable<Result<>> run_daemon(Config config, std::filesystem::path config_file) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<rt::CtrlC> ctrl_c = listen_for_ctrl_c(ex);

  auto profile = co_await open_daemon_profile(config);
  if (!profile) co_return std::unexpected(std::move(profile.error()));
  const std::string host = server_hooks().primary_lan_host();
  std::optional<MdnsAnnouncement> announcement =
      announce_when_discoverable(config, host, profile->device_id);
  auto worker = co_await start_daemon_pear_transport(config);
  if (!worker) co_return std::unexpected(std::move(worker.error()));

  DaemonTasks tasks;
  auto hub_slot = std::make_shared<PearHubSlot>();
  if (auto started = co_await start_sync_server(tasks, profile->server, host, config.port,
                                                std::move(config_file), *worker, hub_slot);
      !started) {
    if (*worker) co_await (*worker)->stop();
    co_return std::unexpected(std::move(started.error()));
  }
  tasks.spawn(
      ex, run_pairing_file_watcher(profile->paths.pairings, profile->registry, profile->writer));
  start_peer_discovery(tasks, ex, config, *profile, hub_slot);
  start_transcription(tasks, ex, config, *profile);

  co_await serve_console_until_stopped(console_context(config, *profile), std::move(ctrl_c));

  daemon_log().info("shutting down");
  if (*worker) co_await (*worker)->stop();
  co_await tasks.end_within(kDaemonTaskEndLimit);
  announcement.reset();
  co_return Result<>();
}

}  // namespace vyr_server
