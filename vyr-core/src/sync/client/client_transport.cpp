/*
 * Turns a transport mode into an ordered list of attempts and walks it until one gives a
 * WebSocket. A LAN attempt takes its target from the peer record, while a Pear attempt first asks
 * the hub for a URL and parses it. Both then go through the same resolve, connect and upgrade
 * steps. Failures come back as values, so a failed attempt only replaces the remembered cause and
 * the loop goes on.
 */
#include "sync/client/client_transport.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "sync/pear/connector.h"
#include "sync/protocol/socket_options.h"
#include "sync/protocol/sockets.h"
#include "sync/protocol/sync_websocket.h"
#include "text/utf8.h"

namespace vyr_core::sync {
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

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
  // Without a slash, substr(0, npos) takes the whole rest as authority and the path becomes "/".
  const auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  std::string path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  // The last colon starts the port, as an IPv6 host has colons of its own: "[::1]:9000" splits
  // into "[::1]" and "9000".
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == authority.size()) return std::nullopt;
  std::string_view host = authority.substr(0, colon);
  // The resolver takes the bare address; open_websocket puts the brackets back for the Host
  // header.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  return WsTarget{std::string(host), std::string(authority.substr(colon + 1)), std::move(path)};
}

// Takes the target by value, so the coroutine owns the strings across its suspensions. On an early
// return the unique_ptr destroys the stream and its socket.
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
  // These act on the connected socket, and before the upgrade, so the handshake already runs with
  // them.
  enable_sync_keepalive(stream.socket());
  enable_sync_no_delay(stream.socket());
  configure_sync_websocket(*ws);
  // A colon can only come from an IPv6 literal here, and a Host header needs it bracketed: "::1"
  // and "9000" give "[::1]:9000".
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
  // Reached only by a value outside the enumerators; the empty list makes open_transport fail
  // without an attempt.
  return {};
}

}  // namespace

// The peer is held by reference across suspensions, so the caller must keep it alive until the
// awaitable finishes.
asio::awaitable<Result<std::unique_ptr<WebSocket>>> open_transport(
    std::shared_ptr<SyncClientContext> ctx, const OutboundPeer& peer, SyncTransportMode mode) {
  // Stays empty while transports are merely skipped, and a skip after a failure keeps that
  // failure's message.
  std::optional<std::string> last_error;
  for (Kind kind : transport_order(mode)) {
    std::optional<WsTarget> target;
    if (kind == Kind::kLan) {
      const std::string_view host = trim_white_space(peer.host);
      if (host.empty() || peer.port == 0) continue;
      target = WsTarget{std::string(host), std::to_string(peer.port), "/sync"};
    } else {
      if (!peer.pearPublicKey) continue;
      // This copy of the pointer keeps the connector alive during the connect_via_pear await
      // below.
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

}  // namespace vyr_core::sync
