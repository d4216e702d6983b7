#include "sync/server/server_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "log.h"
#include "profile/pairings.h"
#include "runtime/time.h"
#include "storage/protection.h"
#include "sync/protocol/handshake.h"
#include "sync/protocol/peer_auth.h"
#include "sync/protocol/sealed_sends.h"
#include "sync/protocol/sync_websocket.h"
#include "sync/server/pairing_exchange.h"
#include "sync/server/server_log.h"

namespace vyr_core::sync {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

struct MatchedPairing {
  std::string id;
  std::string secret;
};

asio::awaitable<std::optional<MatchedPairing>> find_verifying_pairing(SyncServerContext& ctx,
                                                                      const wire::Hello& hello,
                                                                      const std::string& nonce) {
  auto pairings = co_await ctx.pairings->read();
  for (const Pairing& p : *pairings) {
    if (verify_hello_auth_v2(p.secretB64, nonce, hello.clientNonce, hello.deviceId, hello.transport,
                             hello.auth)) {
      co_return MatchedPairing{p.id, p.secretB64};
    }
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> bound_phone_id(SyncServerContext& ctx,
                                                           const std::string& pairing_id) {
  auto pairings = co_await ctx.pairings->read();
  for (const Pairing& p : *pairings) {
    if (p.id == pairing_id) co_return p.phoneId;
  }
  co_return std::nullopt;
}

asio::awaitable<void> stamp_pairing_at_hello(SyncServerContext& ctx, const std::string& pairing_id,
                                             const wire::Hello& hello) {
  const std::int64_t now = ctx.time->wall_ms();
  auto stamp = [&](std::vector<Pairing>& list) {
    for (Pairing& p : list) {
      if (p.id != pairing_id) continue;
      if (p.lastSentToPhoneHlc && !hlc_timestamp_is_acceptable(*p.lastSentToPhoneHlc, now)) {
        p.lastSentToPhoneHlc.reset();
        server_log().warn("cleared future-skewed pairing watermark pairing_id={}", pairing_id);
      }
      if (!p.phoneId) p.phoneId = hello.deviceId;
      if (!hello.sinceHlc) p.lastSentToPhoneHlc.reset();
      if (auto name = trim_device_name_80(hello.deviceName)) p.phoneName = std::move(*name);
      p.lastSeenAt = now;
      break;
    }
  };
  auto pairings = co_await ctx.pairings->write();
  (void)save_pairing_change(ctx, *pairings, stamp);
}

void publish_peer_error(SyncServerContext& ctx, const std::string& peer, std::string message) {
  publish_sync_event(ctx, storage::sync_event_peer_error(peer, message));
}

// The first frame: its text, or none when the session ends without a reply (the stream
// ended, a read failed, or a control frame came first).
struct FirstFrame {
  bool binary = false;
  std::string text;
};

asio::awaitable<std::optional<FirstFrame>> read_first_frame(WebSocket& ws) {
  bool control_first = false;
  ws.control_callback([&](websocket::frame_type, beast::string_view) {
    control_first = true;
    beast::get_lowest_layer(ws).socket().cancel();
  });
  beast::flat_buffer buffer;
  auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  (void)n;
  ws.control_callback();
  if (ec || control_first) co_return std::nullopt;
  co_return FirstFrame{ws.got_binary(), beast::buffers_to_string(buffer.data())};
}

// The upgrade, the Challenge and the first frame (none as read_first_frame gives none).
asio::awaitable<Result<std::optional<FirstFrame>>> open_handshake(WebSocket& ws,
                                                                  std::string nonce) {
  if (auto [ec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable)); ec) {
    co_return fail("websocket upgrade: {}", ec.message());
  }
  const WireMessage challenge = wire::Challenge{nonce, std::string(kTransportName)};
  auto challenged = co_await send_plain_message(ws, challenge);
  if (!challenged)
    co_return std::unexpected(std::move(challenged.error()).context("send challenge"));
  co_return co_await read_first_frame(ws);
}

}  // namespace

asio::awaitable<Result<>> serve_sync_connection(std::string peer,
                                                std::shared_ptr<SyncServerContext> ctx,
                                                asio::ip::tcp::socket socket,
                                                asio::ip::address peer_ip,
                                                HandshakeSlot handshake) {
  WebSocket ws(std::move(socket));
  configure_sync_websocket(ws);
  const std::string nonce = storage::random_base64_16();
  // A peer that connects and stays silent would hold its descriptor for good. The limit
  // ends at the first frame: a pairing request then waits for the user under its own.
  auto opened =
      co_await runtime::timeout(ctx->timings.handshake_timeout, open_handshake(ws, nonce));
  if (!opened) co_return fail("handshake timed out");
  if (!*opened) co_return std::unexpected(std::move(opened->error()));
  handshake.release();
  std::optional<FirstFrame> first = std::move(**opened);
  if (!first) co_return Result<>();
  if (first->binary) {
    co_await send_plain_error(ws, "bad_hello", "binary frame not allowed");
    co_return Result<>();
  }
  if (first->text.size() > kMaxFirstFrameBytes) {
    co_await send_plain_error(ws, "frame_too_large", "maximum frame size is 1 MiB");
    co_return Result<>();
  }
  auto message = wire_message_from_json_str(first->text);
  if (!message) {
    co_await send_plain_error(ws, "bad_hello", "not JSON");
    co_return Result<>();
  }
  if (auto* request = std::get_if<wire::PairRequest>(&*message)) {
    std::string ip = peer_ip.to_string();
    co_await handle_pair_request(std::move(*request), ws, ctx, peer, std::move(ip));
    co_return Result<>();
  }
  auto* hello = std::get_if<wire::Hello>(&*message);
  if (!hello) {
    co_await send_plain_error(ws, "bad_hello", "expected Hello or PairRequest");
    co_return Result<>();
  }
  if (hello->transport != kTransportName) {
    co_await send_plain_error(ws, "upgrade_required",
                              "Encrypted transport psk-aead-v1 is required");
    co_return Result<>();
  }
  auto matched = co_await find_verifying_pairing(*ctx, *hello, nonce);
  if (!matched && ctx->reload_changed_pairings) {
    co_await ctx->reload_changed_pairings();
    matched = co_await find_verifying_pairing(*ctx, *hello, nonce);
  }
  if (!matched) {
    co_await send_plain_error(ws, "bad_auth", "HMAC mismatch");
    publish_sync_event(*ctx, storage::sync_event_peer_auth_failed(peer));
    co_return Result<>();
  }
  auto channel = secure_channel_server(matched->secret, nonce, hello->clientNonce);
  if (!channel) co_return std::unexpected(std::move(channel.error()).context("transport keys"));

  ServerSessionState s(ctx, ws, std::move(*channel));
  s.peer = peer;
  s.peer_device_id = hello->deviceId;
  s.pairing_id = matched->id;
  s.pairing_secret = matched->secret;
  if (hello->deviceId == ctx->local_device_id) {
    server_log().warn("rejected cloned local device identity peer={} phone_id={}", peer,
                      hello->deviceId);
    co_await send_sealed_error(ws, s.channel, "identity_collision",
                               "Remote device is using this server's device ID");
    publish_peer_error(*ctx, peer,
                       "identity_collision: remote device is using this server's device ID");
    co_return Result<>();
  }
  auto bound = co_await bound_phone_id(*ctx, matched->id);
  if (bound && *bound != hello->deviceId) {
    server_log().warn(
        "rejected pairing credential identity mismatch peer={} phone_id={} expected_phone_id={}",
        peer, hello->deviceId, *bound);
    co_await send_sealed_error(ws, s.channel, "identity_mismatch",
                               "Pairing credential belongs to a different device ID");
    publish_peer_error(*ctx, peer,
                       "identity_mismatch: pairing credential belongs to another device");
    co_return Result<>();
  }
  auto live = register_live_connection(ctx->live_registry, hello->deviceId);
  if (!live) {
    server_log().warn("rejected duplicate live device identity peer={} phone_id={}", peer,
                      hello->deviceId);
    co_await send_sealed_error(ws, s.channel, "identity_collision",
                               "Another live connection is already using this device ID");
    publish_peer_error(*ctx, peer, "identity_collision: duplicate live device ID");
    co_return Result<>();
  }
  if (hello->sinceHlc && !hlc_timestamp_is_acceptable(*hello->sinceHlc, ctx->time->wall_ms())) {
    co_await send_sealed_error(ws, s.channel, "clock_skew",
                               "Remote catch-up clock is more than 5 minutes ahead");
    co_return Result<>();
  }
  co_await stamp_pairing_at_hello(*ctx, matched->id, *hello);
  auto bus = ctx->event_bus.subscribe();
  auto downloads = ctx->blob_download_requests.subscribe();
  const WireMessage welcome = wire::Welcome{ctx->local_device_id, ctx->local_device_name};
  auto welcomed = co_await send_secure_frame(ws, s.channel, welcome);
  if (!welcomed) co_return with_context(std::move(welcomed), "send welcome");
  publish_sync_event(*ctx, storage::sync_event_peer_connected(peer, matched->id, hello->deviceId));
  co_return co_await run_live_session(s, std::move(bus), std::move(downloads),
                                      std::move(hello->sinceHlc), peer_ip);
}

}  // namespace vyr_core::sync
