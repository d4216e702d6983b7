#include "daemon.h"

#include <atomic>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "console.h"
#include "data_dir.h"
#include "data_dir_lock.h"
#include "hooks.h"
#include "identity.h"
#include "log.h"
#include "pairing_file_writer.h"
#include "pear_start.h"
#include "sync/discovery/lan_addresses.h"
#include "peers.h"
#include "runtime/broadcast.h"
#include "runtime/shutdown.h"
#include "runtime/sync.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "storage/compaction.h"
#include "storage/eventlog.h"
#include "storage/stored_hlc.h"
#include "sync/blobs/blob_housekeeping.h"
#include "sync/server/server.h"
#include "sync/protocol/sync_events.h"
#include "watcher.h"

namespace vyr_server {
namespace {

namespace asio = boost::asio;
namespace rt = vyr_core::runtime;
namespace sync = vyr_core::sync;
using vyr_core::ChatEventWire;
using vyr_core::OutboundPeer;
using vyr_core::Pairing;

spdlog::logger& daemon_log() { return vyr_core::log::logger(kDaemonLogTarget); }

std::optional<MdnsAnnouncement> mdns_announcement_or_warn(Result<MdnsAnnouncement> announced) {
  if (announced) return std::move(*announced);
  daemon_log().warn("mDNS announce failed: {}", announced.error().render());
  return std::nullopt;
}

// The sync server's bound address from its first "server-started", or none after a
// "server-error" (or when the events end).
asio::awaitable<std::optional<std::string>> bound_server_addr(
    rt::BroadcastReceiver<sync::SyncEvent> events) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) {
      if (event.error().kind == rt::RecvError::Kind::lagged) continue;
      co_return std::nullopt;
    }
    const std::string_view kind = sync::sync_event_kind(*event);
    if (kind == "server-error") co_return std::nullopt;
    if (kind != "server-started") continue;
    const auto* addr = event->find("addr");
    if (addr == nullptr || !addr->is_string()) co_return std::nullopt;
    co_return addr->as_string();
  }
}

// Completes on Ctrl+C, or at once when it cannot be listened for.
asio::awaitable<void> wait_ctrl_c(std::shared_ptr<rt::CtrlC> ctrl_c) {
  if (ctrl_c) co_await ctrl_c->wait();
}

}  // namespace

std::string_view short_device_id(std::string_view id) { return id.substr(0, 8); }

asio::awaitable<Result<>> run_daemon(Config config) {
  auto ex = co_await asio::this_coro::executor;
  // Listened for from the start, so that a Ctrl+C during start-up still shuts down in
  // order once the start-up is through.
  std::shared_ptr<rt::CtrlC> ctrl_c;
  if (auto listening = rt::CtrlC::listen(ex)) {
    ctrl_c = std::make_shared<rt::CtrlC>(std::move(*listening));
  }

  // 1-2: the data directory.
  const vyr_core::DataDirPaths paths = vyr_core::data_dir_paths_new(config.data_dir);
  if (auto r = vyr_core::create_data_dir(paths.root); !r) {
    co_return std::unexpected(
        std::move(r.error()).context(fmt::format("create data dir {}", paths.root.string())));
  }
  auto owner = vyr_core::DataDirLock::acquire(paths.root);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  vyr_core::remove_stale_temp_files(paths.root, vyr_core::now_unix_ms());
  // 3-4: identity.
  auto identity = vyr_core::load_or_create_identity(paths.identity, config.device_name);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  daemon_log().info("identity: {} ({})", identity->name, short_device_id(identity->deviceId));

  // 5: pairings. The text read now is the watcher's starting point: what the registry holds.
  std::optional<std::string> pairings_text;
  if (auto bytes = vyr_core::read_data_file(paths.pairings); bytes && *bytes) {
    pairings_text = std::move(**bytes);
  }
  auto writer = new_daemon_pairing_writer(paths.pairings, pairings_text);
  std::vector<Pairing> pairings = vyr_core::load_pairing_file(paths.pairings).value_or(std::vector<Pairing>{});
  daemon_log().info("{} pairing(s) loaded", pairings.size());
  auto registry = std::make_shared<PairingRegistry>(std::move(pairings));
  // 6-7: peers, the peer-change signal, the transport mode and the empty hub slot.
  auto peers = std::make_shared<rt::RwLock<std::vector<OutboundPeer>>>(
      vyr_core::load_peer_file(paths.peers).value_or(std::vector<OutboundPeer>{}));
  auto peers_changed = std::make_shared<rt::Notify>();
  auto transport_mode = std::make_shared<rt::RwLock<SyncTransportMode>>(config.sync_transport_mode);
  auto hub_slot = std::make_shared<PearHubSlot>();

  // 8-10: stores.
  auto events = vyr_core::storage::event_store_open(paths.events);
  if (!events) co_return std::unexpected(std::move(events.error()));
  std::shared_ptr<vyr_core::storage::EventLog> event_log = std::move(*events);
  vyr_core::storage::compact_event_logs(*event_log);
  auto blob_dir = sync::sweep_stale_blob_parts(paths.blobs);
  if (!blob_dir) co_return std::unexpected(std::move(blob_dir.error()));

  // 11: channels. Our own receivers keep sends from failing for lack of listeners; the
  // blob-request channel has none, so a console request fails while no session is live.
  rt::BroadcastSender<sync::SyncEvent> sync_events(256);
  rt::BroadcastSender<ChatEventWire> event_bus(256);
  rt::BroadcastSender<sync::BlobDownloadRequest> blob_requests(64);
  auto kept_sync_events = sync_events.subscribe();
  auto kept_event_bus = event_bus.subscribe();

  // 12-14: download limit, clock, advertised host.
  auto download_limit =
      std::make_shared<std::atomic<std::uint64_t>>(automatic_file_download_limit_bytes(config));
  auto clock = std::make_shared<sync::HlcClock>(identity->deviceId,
                                                vyr_core::storage::highest_stored_hlc(*event_log));
  const std::string host = server_hooks().primary_lan_host();

  // 15: mDNS.
  std::optional<MdnsAnnouncement> announcement;
  if (config.discoverable) {
    announcement = mdns_announcement_or_warn(server_hooks().announce_sync_service_mdns(
        host, config.port, identity->deviceId, "qr"));
  } else {
    daemon_log().warn(
        "mDNS advertising disabled: QR/JSON pairing still works, but paired clients cannot "
        "recover automatically after this server's LAN address changes");
  }

  // 16-17: status, then the Pear transport (which may end start-up).
  sync::ServerStatus status = sync::new_server_status("starting");
  auto worker = co_await start_daemon_pear_transport(config);
  if (!worker) co_return std::unexpected(std::move(worker.error()));

  // 18-20: the sync server.
  auto server_ctx = std::make_shared<sync::SyncServerContext>(sync::SyncServerContext{
      .local_device_id = identity->deviceId,
      .local_device_name = config.device_name,
      .pairings_path = paths.pairings,
      .pairings = registry,
      .event_log = event_log,
      .clock = clock,
      .sync_events = sync_events,
      .event_bus = event_bus,
      .blob_dir = *blob_dir,
      .file_download_limit = download_limit,
      .blob_download_requests = blob_requests,
      .status = status,
      .pending_pair_requests = std::make_shared<sync::PendingPairRequests>(),
      .shared_state = sync::new_sync_shared_state(config.discoverable),
      .live_registry = std::make_shared<sync::LiveConnectionRegistry>(),
      .pairing_writer = writer,
      .reload_changed_pairings =
          [path = paths.pairings, registry, writer] {
            return check_pairing_file(path, registry, writer);
          },
  });
  const asio::ip::tcp::endpoint listen_addr = vyr_core::sync::wildcard_listen_addr_for_host(host, config.port);
  // The accept loop logs "sync server listening on" with the bound port once it has bound.
  daemon_log().info("starting sync server on {}", sync::socket_address_text(listen_addr));
  auto server_events = sync_events.subscribe();
  rt::spawn(ex, sync::run_server_accept_loop(listen_addr, server_ctx));
  // The worker's connections go to the port the server bound, not the configured one: a
  // configured 0 means any free port, and a port that could not be bound may be another
  // program's.
  if (*worker) {
    auto addr = co_await bound_server_addr(std::move(server_events));
    co_await route_daemon_pear_connections(*worker, hub_slot, std::move(addr));
  }

  // 21: the watcher.
  rt::spawn(ex, run_pairing_file_watcher(paths.pairings, registry, writer));

  // 22: the outbound side.
  auto client_ctx = sync::sync_client_context_beside(*server_ctx, identity->deviceId,
                                                     config.device_name, paths.peers, peers,
                                                     transport_mode, hub_slot);
  auto discovery = rt::spawn(ex, server_hooks().run_server_peer_discovery(client_ctx, peers_changed));

  // 23: transcription.
  const std::filesystem::path whisper_dir = config.whisper_dir.value_or(config.data_dir / "whisper");
  if (!config.transcription_enabled) {
    daemon_log().info("auto-transcription disabled (transcription_enabled = false)");
  } else if (server_hooks().whisper_runtime_installed(whisper_dir) &&
             server_hooks().speech_model_present(whisper_dir)) {
    rt::spawn(ex, server_hooks().run_transcription_dispatcher(TranscriptionInputs{
                      .device_id = identity->deviceId,
                      .whisper_dir = whisper_dir,
                      .event_log = event_log,
                      .blob_dir = *blob_dir,
                      .clock = clock,
                      .event_bus = event_bus,
                      .sync_events = sync_events,
                  }));
    daemon_log().info("auto-transcription enabled (whisper dir {})", whisper_dir.string());
  } else {
    daemon_log().warn(
        "transcription_enabled = true but whisper-cli/model missing in {} \u2014 running as a "
        "pure relay (no transcripts). Install whisper-cli + ggml-tiny.bin there and restart.",
        whisper_dir.string());
  }

  // 24 and the wait.
  daemon_log().info("vyr-server up. Type 'help' for commands; Ctrl-C to stop.");
  auto console = std::make_shared<ConsoleContext>(ConsoleContext{
      .config = config,
      .pairings_path = paths.pairings,
      .registry = registry,
      .writer = writer,
      .blob_requests = blob_requests,
  });
  (void)co_await asio::experimental::make_parallel_group(
      asio::co_spawn(ex, wait_ctrl_c(ctrl_c), asio::deferred),
      asio::co_spawn(ex, run_server_console(console), asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

  daemon_log().info("shutting down");
  if (*worker) co_await (*worker)->stop();
  // The discovery's mDNS responder runs a thread of its own: it must be gone before the
  // runtime it posts to is.
  discovery.abort();
  (void)co_await rt::timeout(std::chrono::seconds(3), discovery.join());
  announcement.reset();
  co_return Result<>();
}

}  // namespace vyr_server
