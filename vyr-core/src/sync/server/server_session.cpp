#include "sync/server/server_session.h"

#include <span>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "log.h"
#include "profile/pairings.h"
#include "runtime/time.h"
#include "storage/protection.h"
#include "sync/protocol/careful_close.h"
#include "sync/protocol/handshake.h"
#include "sync/protocol/peer_auth.h"
#include "sync/protocol/sealed_sends.h"
#include "sync/protocol/sync_websocket.h"
#include "sync/server/pairing_exchange.h"
#include "sync/server/server_log.h"
#include "sync/server/shared_state.h"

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

// What the handshake has learnt of the connection when a check runs; each check may fill
// in what the later ones read.
struct Opening {
  SyncServerContext& ctx;
  WebSocket& ws;
  const std::string& peer;
  const std::string& nonce;
  FirstFrame first;
  std::optional<WireMessage> message;
  wire::Hello* hello = nullptr;
  std::optional<MatchedPairing> matched;
  // Set once the transport keys exist: every later reply is sealed.
  SecureChannel* channel = nullptr;
  // Held from the registration to the session's end; a refusal after it frees the id.
  std::optional<LiveConnectionGuard> live;
  std::shared_ptr<LiveProbe> probe;  // the session's, registered with the id
};

// What the interface hears of a refusal, after the reply.
enum class Notice { kNone, kAuthFailed, kPeerError };

// One condition of the first frame or the Hello, and the refusal of a peer that fails it:
// the Error's code and text, and the notice ("peer-error" carries `peer_error`).
struct HelloCheck {
  asio::awaitable<bool> (*passes)(Opening&);
  std::string_view code;
  std::string_view text;
  Notice notice = Notice::kNone;
  std::string_view peer_error = {};
};

asio::awaitable<bool> is_text(Opening& o) { co_return !o.first.binary; }

asio::awaitable<bool> fits_first_frame(Opening& o) {
  co_return o.first.text.size() <= kMaxFirstFrameBytes;
}

asio::awaitable<bool> parses(Opening& o) {
  auto message = wire_message_from_json_str(o.first.text);
  if (!message) co_return false;
  o.message = std::move(*message);
  co_return true;
}

asio::awaitable<bool> is_hello(Opening& o) {
  o.hello = std::get_if<wire::Hello>(&*o.message);
  co_return o.hello != nullptr;
}

asio::awaitable<bool> speaks_our_transport(Opening& o) {
  co_return o.hello->transport == kTransportName;
}

asio::awaitable<bool> matches_a_pairing(Opening& o) {
  o.matched = co_await find_verifying_pairing(o.ctx, *o.hello, o.nonce);
  if (!o.matched && o.ctx.reload_changed_pairings) {
    co_await o.ctx.reload_changed_pairings();
    o.matched = co_await find_verifying_pairing(o.ctx, *o.hello, o.nonce);
  }
  co_return o.matched.has_value();
}

asio::awaitable<bool> is_not_this_device(Opening& o) {
  if (o.hello->deviceId != o.ctx.local_device_id) co_return true;
  server_log().warn("rejected cloned local device identity peer={} phone_id={}", o.peer,
                    o.hello->deviceId);
  co_return false;
}

asio::awaitable<bool> owns_its_pairing(Opening& o) {
  auto bound = co_await bound_phone_id(o.ctx, o.matched->id);
  if (!bound || *bound == o.hello->deviceId) co_return true;
  server_log().warn(
      "rejected pairing credential identity mismatch peer={} phone_id={} expected_phone_id={}",
      o.peer, o.hello->deviceId, *bound);
  co_return false;
}

// A device that comes back while its old session still holds its place (the old path
// froze) gets in once that session has shown, within its probe deadline, that its peer
// does not answer; a second live device with the same id stays refused.
asio::awaitable<bool> registers_as_live(Opening& o) {
  const auto& registry = o.ctx.live_registry;
  o.live = register_live_connection(registry, o.hello->deviceId, o.probe);
  if (!o.live) {
    if (std::shared_ptr<LiveProbe> held = registry->probe_of(o.hello->deviceId)) {
      auto answer = held->ask();
      // The holder answers within its deadline, or has ended; the margin covers a busy
      // holder's strand.
      const auto limit = o.ctx.timings.liveness.probe_deadline + std::chrono::seconds(1);
      auto alive = flatten(co_await runtime::timeout(limit, answer.receive(asio::use_awaitable)));
      if (!alive || !*alive) {
        server_log().info("device {} came back while its old session was silent: replaced",
                          o.hello->deviceId);
        o.live = register_live_connection(registry, o.hello->deviceId, o.probe);
      }
    } else {
      o.live = register_live_connection(registry, o.hello->deviceId, o.probe);
    }
  }
  if (o.live) co_return true;
  server_log().warn("rejected duplicate live device identity peer={} phone_id={}", o.peer,
                    o.hello->deviceId);
  co_return false;
}

asio::awaitable<bool> has_acceptable_catch_up_clock(Opening& o) {
  co_return !o.hello->sinceHlc ||
      hlc_timestamp_is_acceptable(*o.hello->sinceHlc, o.ctx.time->wall_ms());
}

// Before anything the first frame says is believed.
constexpr HelloCheck kFirstFrameChecks[] = {
    {is_text, "bad_hello", "binary frame not allowed"},
    {fits_first_frame, "frame_too_large", "maximum frame size is 1 MiB"},
    {parses, "bad_hello", "not JSON"},
};

// A first frame that is no pairing request: a Hello that a stored pairing authenticates.
constexpr HelloCheck kHelloChecks[] = {
    {is_hello, "bad_hello", "expected Hello or PairRequest"},
    {speaks_our_transport, "upgrade_required", "Encrypted transport psk-aead-v1 is required"},
    {matches_a_pairing, "bad_auth", "HMAC mismatch", Notice::kAuthFailed},
};

// Who the authenticated peer says it is; the replies are sealed.
constexpr HelloCheck kIdentityChecks[] = {
    {is_not_this_device, "identity_collision", "Remote device is using this server's device ID",
     Notice::kPeerError, "identity_collision: remote device is using this server's device ID"},
    {owns_its_pairing, "identity_mismatch", "Pairing credential belongs to a different device ID",
     Notice::kPeerError, "identity_mismatch: pairing credential belongs to another device"},
    {registers_as_live, "identity_collision",
     "Another live connection is already using this device ID", Notice::kPeerError,
     "identity_collision: duplicate live device ID"},
    {has_acceptable_catch_up_clock, "clock_skew",
     "Remote catch-up clock is more than 5 minutes ahead"},
};

// The reply (a failed send changes nothing), the end of the connection, then the notice.
asio::awaitable<void> refuse(Opening& o, const HelloCheck& check) {
  if (o.channel) {
    co_await send_sealed_error(o.ws, *o.channel, check.code, check.text);
  } else {
    co_await send_plain_error(o.ws, check.code, check.text);
  }
  // The id is free as soon as the refusal is decided: the peer may be back before the
  // close below has ended.
  o.live.reset();
  co_await close_carefully(
      o.ws, websocket::close_reason(websocket::close_code::policy_error, check.code));
  switch (check.notice) {
    case Notice::kNone:
      break;
    case Notice::kAuthFailed:
      publish_sync_event(o.ctx, storage::sync_event_peer_auth_failed(o.peer));
      break;
    case Notice::kPeerError:
      publish_sync_event(o.ctx,
                         storage::sync_event_peer_error(o.peer, std::string(check.peer_error)));
      break;
  }
}

// Runs `checks` in order and refuses the peer at the first it fails. Whether it refused.
asio::awaitable<bool> refused(Opening& o, std::span<const HelloCheck> checks) {
  for (const HelloCheck& check : checks) {
    if (co_await check.passes(o)) continue;
    co_await refuse(o, check);
    co_return true;
  }
  co_return false;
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
      flatten(co_await runtime::timeout(ctx->timings.handshake_timeout, open_handshake(ws, nonce)));
  if (!opened && opened.error().kind() == ErrorKind::kTimedOut) {
    co_return fail("handshake timed out");
  }
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  handshake.release();
  if (!*opened) co_return Result<>();
  Opening o{*ctx, ws, peer, nonce, std::move(**opened)};
  if (co_await refused(o, kFirstFrameChecks)) co_return Result<>();
  if (auto* request = std::get_if<wire::PairRequest>(&*o.message)) {
    std::string ip = peer_ip.to_string();
    co_await handle_pair_request(std::move(*request), ws, ctx, peer, std::move(ip));
    co_return Result<>();
  }
  if (co_await refused(o, kHelloChecks)) co_return Result<>();
  auto channel = secure_channel_server(o.matched->secret, nonce, o.hello->clientNonce);
  if (!channel) co_return std::unexpected(std::move(channel.error()).context("transport keys"));

  ServerSessionState s(ctx, ws, std::move(*channel));
  s.peer = peer;
  s.peer_device_id = o.hello->deviceId;
  s.pairing_id = o.matched->id;
  s.pairing_secret = o.matched->secret;
  o.channel = &s.channel;
  o.probe = s.probe;
  if (co_await refused(o, kIdentityChecks)) co_return Result<>();
  s.live = std::move(o.live);
  co_await stamp_pairing_at_hello(*ctx, o.matched->id, *o.hello);
  auto bus = ctx->event_bus.subscribe();
  auto downloads = ctx->blob_download_requests.subscribe();
  const WireMessage welcome = wire::Welcome{ctx->local_device_id, ctx->local_device_name};
  auto welcomed = co_await send_secure_frame(ws, s.channel, welcome);
  if (!welcomed) co_return with_context(std::move(welcomed), "send welcome");
  publish_sync_event(*ctx,
                     storage::sync_event_peer_connected(peer, o.matched->id, o.hello->deviceId));
  co_return co_await run_live_session(s, std::move(bus), std::move(downloads),
                                      std::move(o.hello->sinceHlc), peer_ip);
}

}  // namespace vyr_core::sync
