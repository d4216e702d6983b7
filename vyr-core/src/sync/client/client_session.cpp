#include "sync/client/client_session.h"

#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>

#include "log.h"
#include "profile/data_dir.h"
#include "runtime/queue.h"
#include "runtime/time.h"
#include "storage/eventlog.h"
#include "sync/blobs/blob.h"
#include "sync/blobs/blob_exchange.h"
#include "sync/blobs/blob_refs.h"
#include "sync/client/client_frames.h"
#include "sync/client/peer_records.h"
#include "sync/protocol/handshake.h"
#include "sync/protocol/peer_auth.h"
#include "sync/protocol/sealed_sends.h"
#include "sync/protocol/secure_frame.h"
#include "sync/protocol/socket_options.h"
#include "sync/protocol/sockets.h"
#include "sync/protocol/sync_websocket.h"
#include "sync/session/live_loop.h"
#include "text/utf8.h"

namespace vyr_core::sync {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::uint32_t kTicksPerReconcile = 4;
constexpr std::string_view kClosedBeforeWelcome = "connection closed before encrypted Welcome";
constexpr std::string_view kOversized = "peer sent an oversized wire frame";

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == beast::http::error::end_of_stream ||
         ec == asio::error::eof;
}

struct WsTarget {
  std::string host;
  std::string port;
  std::string path;
};

// "ws://host:port/path", the host maybe in brackets (IPv6).
std::optional<WsTarget> parse_ws_url(std::string_view url) {
  constexpr std::string_view scheme = "ws://";
  if (!url.starts_with(scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  const auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  std::string path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == authority.size()) return std::nullopt;
  std::string_view host = authority.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  return WsTarget{std::string(host), std::string(authority.substr(colon + 1)), std::move(path)};
}

asio::awaitable<Result<std::unique_ptr<WebSocket>>> open_websocket(WsTarget target) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(target.host, target.port,
                                                          asio::as_tuple(asio::use_awaitable));
  if (rec) co_return fail("resolve {}: {}", target.host, rec.message());
  auto ws = std::make_unique<WebSocket>(ex);
  auto& stream = beast::get_lowest_layer(*ws);
  auto cec = co_await connect_close_on_exec(stream.socket(), endpoints);
  if (cec) co_return fail("connect {}:{}: {}", target.host, target.port, cec.message());
  enable_sync_keepalive(stream.socket());
  enable_sync_no_delay(stream.socket());
  configure_sync_websocket(*ws);
  const bool v6 = target.host.find(':') != std::string::npos;
  std::string host_header =
      v6 ? fmt::format("[{}]:{}", target.host, target.port) : target.host + ":" + target.port;
  auto [hec] =
      co_await ws->async_handshake(host_header, target.path, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return fail("websocket upgrade: {}", hec.message());
  co_return std::move(ws);
}

enum class Kind { kLan, kPear };

std::vector<Kind> transport_order(SyncTransportMode mode) {
  switch (mode) {
    case SyncTransportMode::localOnly:
      return {Kind::kLan};
    case SyncTransportMode::pearOnly:
      return {Kind::kPear};
    case SyncTransportMode::localPreferred:
      return {Kind::kLan, Kind::kPear};
    case SyncTransportMode::pearPreferred:
      return {Kind::kPear, Kind::kLan};
  }
  return {};
}

asio::awaitable<Result<std::unique_ptr<WebSocket>>> open_transport(
    std::shared_ptr<SyncClientContext> ctx, const OutboundPeer& peer, SyncTransportMode mode) {
  std::optional<std::string> last_error;
  for (Kind kind : transport_order(mode)) {
    std::optional<WsTarget> target;
    if (kind == Kind::kLan) {
      const std::string_view host = trim_white_space(peer.host);
      if (host.empty() || peer.port == 0) continue;
      target = WsTarget{std::string(host), std::to_string(peer.port), "/sync"};
    } else {
      if (!peer.pearPublicKey) continue;
      std::shared_ptr<PearConnector> hub = *co_await ctx->pear_hub->read();
      if (!hub) continue;
      auto url = co_await hub->connect_via_pear(*peer.pearPublicKey);
      if (!url) {
        last_error = url.error().message();
        continue;
      }
      target = parse_ws_url(*url);
      if (!target) {
        last_error = fmt::format("unusable URL {}", *url);
        continue;
      }
    }
    auto opened = co_await open_websocket(std::move(*target));
    if (opened) co_return opened;
    last_error = opened.error().message();
  }
  co_return fail("all configured transports failed: {}",
                 last_error.value_or("no usable transport for this peer"));
}

// Default-constructible, as the time limit's task result must be.
struct Handshaken {
  std::unique_ptr<WebSocket> ws;
  std::optional<SecureChannel> channel;
  std::string welcome_name;
};

asio::awaitable<Result<Handshaken>> handshake(std::shared_ptr<SyncClientContext> ctx,
                                              OutboundPeer peer, SyncTransportMode mode) {
  auto opened = co_await open_transport(ctx, peer, mode);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::unique_ptr<WebSocket> ws = std::move(*opened);
  std::optional<SecureChannel> channel;
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (is_end_of_stream(ec)) co_return fail("{}", kClosedBeforeWelcome);
    if (ec == websocket::error::message_too_big) co_return fail("{}", kOversized);
    if (ec) co_return fail("{}", ec.message());
    if (ws->got_binary()) continue;
    if (buffer.size() > kMaxSyncMessageBytes) co_return fail("{}", kOversized);
    auto message = wire_message_from_json_str(beast::buffers_to_string(buffer.data()));
    if (!message) continue;
    if (auto* challenge = std::get_if<wire::Challenge>(&*message)) {
      if (channel) co_return fail("duplicate Challenge after Hello");
      if (challenge->transport != kTransportName) {
        co_return fail("peer does not support required encrypted transport {}; upgrade required",
                       kTransportName);
      }
      std::string client_nonce = random_client_nonce_b64();
      auto auth = hello_auth_v2_mac(peer.secretB64, challenge->nonce, client_nonce, ctx->device_id,
                                    kTransportName);
      if (!auth) co_return fail("could not sign challenge");
      auto derived = secure_channel_client(peer.secretB64, challenge->nonce, client_nonce);
      if (!derived) co_return std::unexpected(std::move(derived.error()));
      const WireMessage hello = wire::Hello{ctx->device_id,          ctx->device_name,
                                            std::move(*auth),        std::string(kTransportName),
                                            std::move(client_nonce), peer.lastReceivedHlc};
      auto sent = co_await send_plain_message(*ws, hello);
      if (!sent) co_return std::unexpected(std::move(sent.error()));
      channel.emplace(std::move(*derived));
    } else if (auto* error = std::get_if<wire::Error>(&*message)) {
      co_return fail("peer rejected us: {}: {}", error->code, error->message);
    } else if (std::holds_alternative<wire::Secure>(*message)) {
      if (!channel) co_return fail("secure frame arrived before Challenge");
      auto inner = open_secure_frame(*channel, std::move(*message));
      if (!inner) co_return std::unexpected(std::move(inner.error()));
      auto* welcome = std::get_if<wire::Welcome>(&*inner);
      if (!welcome) co_return fail("expected encrypted Welcome");
      auto same = check_peer_identity(ctx->device_id, peer.id, welcome->deviceId);
      if (!same) co_return std::unexpected(std::move(same.error()));
      co_return Handshaken{std::move(ws), std::move(channel), std::move(welcome->name)};
    }
  }
}

// What the handshake proved, saved step by step so that each save is one consistent list.
asio::awaitable<void> record_authenticated_peer(SyncClientContext& ctx, const OutboundPeer& peer,
                                                std::string welcome_name) {
  const OutboundPeer* session = &peer;
  std::function<bool(OutboundPeer&)> promote = [session](OutboundPeer& p) {
    if (p.host == session->host && p.port == session->port) return false;
    client_log().info(
        "promoting authenticated peer endpoint peer_id={} old_host={} new_host={} port={}",
        session->id, p.host, session->host, session->port);
    p.host = session->host;
    p.port = session->port;
    return true;
  };
  auto promoted = co_await change_stored_peer(ctx, peer.id, std::move(promote));
  if (promoted && !*promoted) {
    client_log().warn("could not persist authenticated peer endpoint: {}",
                      promoted->error().render());
  }
  if (auto name = trim_device_name_80(welcome_name)) {
    std::string trimmed = std::move(*name);
    std::function<bool(OutboundPeer&)> rename = [&trimmed](OutboundPeer& p) {
      return outbound_peer_apply_welcome_name(p, trimmed);
    };
    (void)co_await change_stored_peer(ctx, peer.id, std::move(rename));
  }
  const Clock* time = ctx.time;
  std::function<bool(OutboundPeer&)> authenticated = [session, time](OutboundPeer& p) {
    p.lastAuthenticatedAt = time->wall_ms();
    p.lastAuthenticatedHost = session->host;
    p.lastAuthenticatedPort = session->port;
    p.lastError.reset();
    p.nextRetryAt.reset();
    return true;
  };
  (void)co_await change_stored_peer(ctx, peer.id, std::move(authenticated));
}

using Step = LiveStep;

// The client's side of the live loop: an inbound message the session cannot take ends it
// with an error, and one timer sweeps stalled downloads and reconciles missing blobs.
class ClientLive final : public LiveHandler {
 public:
  ClientLive(std::shared_ptr<SyncClientContext> ctx, WebSocket& ws, SecureChannel& channel,
             std::string peer_id, std::optional<HlcTimestamp> watermark,
             runtime::BroadcastReceiver<ChatEventWire>::Id own_bus)
      : s_(std::move(ctx), ws, channel, std::move(peer_id), std::move(watermark), own_bus),
        commits_(s_.ctx->event_log, client_acknowledgements(s_)) {}
  ClientLive(const ClientLive&) = delete;
  // However the session ends: a stop unwinds the task past any save it would await.
  ~ClientLive() { save_pending_watermarks_now(*s_.ctx, s_.saves); }

  LiveSession session() {
    return {.ws = s_.ws,
            .channel = s_.channel,
            .peer_id = s_.peer_id,
            .sent_ids = s_.sent_event_ids,
            .sent_cursor = s_.sent_watermark,
            .commits = commits_,
            .saves = s_.saves,
            .time = *s_.ctx->time,
            .transfers = s_.incoming_transfers,
            .user_cancelled = s_.user_cancelled_blobs,
            .blob_dir = s_.ctx->blob_dir,
            .sync_events = s_.ctx->sync_events,
            .log = client_log()};
  }
  std::vector<LiveTimer> timers() const { return {{s_.ctx->timings.sweep_period, true}}; }

  OpenedFrame open_frame(std::optional<InboundFrame> frame) override {
    using K = InboundFrame::Kind;
    if (!frame) return {Step::kEnd, {}};
    if (frame->kind == K::kFailed) {
      if (is_end_of_stream(frame->error)) return {Step::kEnd, {}};
      if (frame->error == websocket::error::message_too_big) return {fail("{}", kOversized), {}};
      return {fail("{}", frame->error.message()), {}};
    }
    if (frame->kind == K::kBinary) return {};
    if (frame->data.size() > kMaxSyncMessageBytes) return {fail("{}", kOversized), {}};
    auto received = read_received_frame(frame->data);
    if (!received) return {fail("malformed secure envelope"), {}};
    auto inner = open_secure_frame(s_.channel, std::move(*received));
    if (!inner) return {std::unexpected(std::move(inner.error())), {}};
    return {Step::kContinue, std::move(*inner)};
  }

  asio::awaitable<Result<Step>> on_frames(std::vector<WireMessage> messages,
                                          BatchEnd end) override {
    auto ingested = co_await ingest_server_batch(std::move(messages), s_, commits_, end);
    if (!ingested) co_return std::unexpected(std::move(ingested.error()));
    co_return Step::kContinue;
  }

  asio::awaitable<Result<>> write_catch_up(CatchUpPass, BetweenCatchUpWrites between) override {
    co_return co_await send_pending_events(s_, std::move(between));
  }

  asio::awaitable<Result<>> request_blob(std::string hash, std::string media_type) override {
    IngestSession in = client_ingest_session(s_);
    co_return co_await sync::request_blob(in, std::move(hash), std::move(media_type));
  }

  asio::awaitable<Result<Step>> on_timer(std::size_t) override {
    const SyncClientContext& ctx = *s_.ctx;
    const SyncTransportMode mode = *co_await ctx.transport_mode->read();
    const auto limit = mode == SyncTransportMode::localOnly ? ctx.timings.stall_timeout
                                                            : ctx.timings.relayed_stall_timeout;
    BroadcastBlobEvents events(ctx.sync_events);
    sweep_stalled_incoming_blobs_client(s_.incoming_transfers, limit, events, s_.fetch_backoff);
    if (++ticks_ < kTicksPerReconcile || !s_.incoming_transfers.empty()) co_return Step::kContinue;
    ticks_ = 0;
    auto scanned = co_await missing_blob_scan_task(
        ctx.event_log, std::make_shared<const std::filesystem::path>(ctx.blob_dir),
        ctx.download_limit->load());
    if (!scanned) co_return Step::kContinue;
    auto wanted = filter_requestable_blob_refs(std::move(*scanned), s_.incoming_transfers,
                                               s_.peer_missing_blobs, s_.user_cancelled_blobs,
                                               s_.fetch_backoff, 1);
    for (MissingBlob& blob : wanted) {
      auto requested = co_await request_blob(std::move(blob.hash), std::move(blob.mediaType));
      if (!requested) co_return std::unexpected(std::move(requested.error()));
    }
    co_return Step::kContinue;
  }

  // Also for the session's end when no stop cut it short.
  asio::awaitable<void> save_watermarks() override {
    co_await save_pending_watermarks(*s_.ctx, s_.saves);
  }

 private:
  ClientSessionState s_;
  std::uint32_t ticks_ = 0;
  GroupCommit commits_;  // acknowledges through the state above
};

}  // namespace

bool outbound_peer_apply_welcome_name(OutboundPeer& record, std::string name) {
  if (!record.authenticatedName) {
    record.authenticatedName = std::move(name);
    return true;
  }
  if (*record.authenticatedName == name) return false;
  if (record.label == *record.authenticatedName) record.label = name;
  record.authenticatedName = std::move(name);
  return true;
}

asio::awaitable<Result<>> run_sync_client_session(std::shared_ptr<SyncClientContext> ctx,
                                                  OutboundPeer peer) {
  const SyncTransportMode mode = *co_await ctx->transport_mode->read();
  auto timed =
      co_await runtime::timeout(ctx->timings.handshake_timeout, handshake(ctx, peer, mode));
  if (!timed) co_return fail("handshake timed out");
  if (!*timed) co_return std::unexpected(std::move(timed->error()));
  Handshaken session = std::move(**timed);
  co_await record_authenticated_peer(*ctx, peer, std::move(session.welcome_name));

  // Subscribed before the interface hears of the connection, so that a command it sends
  // in answer is not lost; what the bus carries meanwhile the catch-up sends as well.
  auto bus = ctx->event_bus.subscribe();
  auto commands = ctx->blob_commands.subscribe();
  (void)ctx->sync_events.send(storage::sync_event_peer_connected(peer.id, std::nullopt, peer.id));
  const Clock* time = ctx->time;
  std::function<bool(OutboundPeer&)> seen = [time](OutboundPeer& p) {
    p.lastSeenAt = time->wall_ms();
    return true;
  };
  (void)co_await change_stored_peer(*ctx, peer.id, std::move(seen));

  std::optional<HlcTimestamp> watermark = peer.lastSentHlc;
  WebSocket& ws = *session.ws;
  SecureChannel& channel = *session.channel;
  auto [inbound_tx, inbound_rx] = runtime::make_queue<InboundFrame>(kMaxBatchFrames);
  InboundBytes inbound_bytes;
  ClientLive side(ctx, ws, channel, peer.id, std::move(watermark), bus.id());
  LiveLoop loop(side, side.session(), side.timers(), std::move(bus), std::move(commands),
                std::move(inbound_rx), inbound_bytes);
  auto ended =
      co_await (loop.run() || read_inbound_frames(ws, std::move(inbound_tx), inbound_bytes));
  co_await side.save_watermarks();
  if (ended.index() == 0) co_return std::move(std::get<0>(ended));
  co_return Result<>();
}

asio::awaitable<Result<>> run_independent_peer_session(IndependentPeerSession s) {
  DataDirPaths paths = data_dir_paths_new(s.data_dir);
  auto blobs = sweep_stale_blob_parts(paths.blobs);
  if (!blobs) co_return std::unexpected(std::move(blobs.error()));
  auto log = storage::event_store_open(paths.events);
  if (!log) co_return std::unexpected(std::move(log.error()).context("open events"));
  auto loaded = load_peer_file(paths.peers);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()).context("load peers"));
  std::vector<OutboundPeer> peers = std::move(*loaded);
  OutboundPeer* entry = nullptr;
  for (OutboundPeer& p : peers) {
    if (p.id == s.peer_id) entry = &p;
  }
  if (!entry) {
    OutboundPeer added;
    added.id = s.peer_id;
    added.label = s.peer_id;
    added.createdAt = now_unix_ms();
    peers.push_back(std::move(added));
    entry = &peers.back();
  }
  entry->host = s.host;
  entry->port = s.port;
  entry->secretB64 = s.secret_b64;
  // The stored entry keeps the configured endpoint; the session dials the given one.
  OutboundPeer peer = *entry;
  if (auto saved = save_peer_file(paths.peers, peers); !saved) {
    co_return std::unexpected(std::move(saved.error()).context("save peers"));
  }
  auto ctx = std::make_shared<SyncClientContext>(SyncClientContext{
      .device_id = std::move(s.device_id),
      .device_name = std::move(s.device_name),
      .peers_path = paths.peers,
      .event_log = std::move(*log),
      .sync_events = runtime::BroadcastSender<storage::SyncEvent>(256),
      .clock = std::make_shared<HlcClock>(std::string(), std::nullopt),
      .event_bus = runtime::BroadcastSender<ChatEventWire>(1024),
      .blob_dir = paths.blobs,
      .download_limit =
          std::make_shared<std::atomic<std::uint64_t>>(kDefaultAutomaticFileDownloadLimitBytes),
      .blob_commands = runtime::BroadcastSender<BlobCommand>(64),
      .peers = std::make_shared<runtime::RwLock<std::vector<OutboundPeer>>>(std::move(peers)),
      .transport_mode =
          std::make_shared<runtime::RwLock<SyncTransportMode>>(SyncTransportMode::localOnly),
      .pear_hub = std::make_shared<runtime::RwLock<std::shared_ptr<PearConnector>>>(),
      .time = &system_clock(),
      .timings = {},
  });
  ctx->clock = std::make_shared<HlcClock>(ctx->device_id, std::nullopt);
  co_return co_await run_sync_client_session(ctx, std::move(peer));
}

}  // namespace vyr_core::sync
