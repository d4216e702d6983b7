#include "sync/pear/bridge.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "log.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "sync/protocol/frame_writes.h"
#include "sync/protocol/sockets.h"

namespace vyr_core::sync::pear {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

constexpr std::size_t kRelayWriteBufferBytes = 64 * 1024;

asio::awaitable<Result<>> forward_pear_frames(std::string id, LocalWebSocket& ws,
                                              std::shared_ptr<PearWorker> worker) {
  beast::flat_buffer buffer;
  while (true) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Result<>();  // closed, ended or failed: the local side is gone
    if (!ws.got_text()) continue;
    auto bytes = buffer.cdata();
    std::string_view text(static_cast<const char*>(bytes.data()), bytes.size());
    PearCommand send = command::Send{id, encode_pear_data(text)};
    auto wrote = co_await write_pear_command_line(worker, std::move(send));
    if (!wrote) co_return wrote;
  }
}

namespace {

// Queue -> local socket. When it ends it closes the socket, which ends the forwarder's
// read on the same strand.
asio::awaitable<void> pump_to_local(LocalWebSocket& ws,
                                    runtime::QueueReceiver<std::string>& frames) {
  std::optional<std::string> text = co_await frames.recv();
  while (text) {
    // The texts queued meanwhile follow without a wait each, held until the last of them
    // sends them all in one write: a write per text costs the local side a wake-up each.
    std::optional<std::string> next = frames.try_recv();
    auto& batch = ws.next_layer();
    batch.hold(next.has_value());
    ws.text(true);
    beast::error_code ec;
    if (next && batch.can_hold(text->size() + kMaxFrameHeaderBytes)) {
      // Only copied into the batch: written at once, without a round through the executor.
      ws.write(asio::buffer(*text), ec);
    } else {
      auto [wrote, n] =
          co_await ws.async_write(asio::buffer(*text), asio::as_tuple(asio::use_awaitable));
      ec = wrote;
    }
    if (ec) break;
    if (next) {
      text = std::move(next);
    } else {
      text = co_await frames.recv();
    }
  }
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

asio::awaitable<void> forward_then_close(std::string id, LocalWebSocket& ws,
                                         std::shared_ptr<PearWorker> worker) {
  auto forwarded = co_await forward_pear_frames(std::move(id), ws, std::move(worker));
  (void)forwarded;
}

void warn(std::string_view prefix, const Error& e) {
  log::logger(kPearLogTarget).warn("{}{}", prefix, e.message());
}

}  // namespace

asio::awaitable<void> relay_pear_connection(std::shared_ptr<PearHub> hub, std::string id,
                                            LocalWebSocket ws,
                                            runtime::QueueReceiver<std::string> frames) {
  auto ex = co_await asio::this_coro::executor;
  // Each frame is written as it comes: with Nagle's algorithm a small one behind another
  // would wait for the local side's delayed acknowledgement (tens of milliseconds).
  boost::system::error_code nodelay_ec;
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), nodelay_ec);
  // One frame per message, masked through a buffer that holds a typical one whole: the
  // defaults cut a message into 4 KiB frames, each its own write on this socket.
  ws.auto_fragment(false);
  ws.write_buffer_bytes(kRelayWriteBufferBytes);
  // Both directions on this task's strand, so the socket is never used from two threads.
  // Whichever ends first ends the relay: the queue, a failed local send, or the local
  // side closing (no stranded bridge keeps the Pear connection).
  auto forward = forward_then_close(id, ws, hub->worker);
  auto pump = pump_to_local(ws, frames);
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, std::move(forward), asio::deferred),
      asio::co_spawn(ex, std::move(pump), asio::deferred));
  co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  {
    auto table = co_await hub->connections.lock();
    table->erase(id);
  }
  PearCommand cmd = command::Close{id};
  auto wrote = co_await write_pear_command_line(hub->worker, std::move(cmd));
  (void)wrote;
}

namespace {

// "ws://host:port/path": TCP connect and WebSocket handshake, with the client's defaults.
asio::awaitable<Result<LocalWebSocket>> open_local_websocket(asio::any_io_executor ex,
                                                             std::string url) {
  // "ws://host:port/path"
  std::string_view rest(url);
  if (!rest.starts_with("ws://")) co_return fail("unsupported URL {}", url);
  rest.remove_prefix(5);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) co_return fail("no port in {}", url);
  std::string host(authority.substr(0, colon));
  std::string port(authority.substr(colon + 1));
  tcp::resolver resolver(ex);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return std::unexpected(error_from(rec));
  LocalWebSocket ws(ex);
  auto cec = co_await connect_close_on_exec(beast::get_lowest_layer(ws).socket(), endpoints);
  if (cec) co_return std::unexpected(error_from(cec));
  std::string host_field(authority);
  auto [hec] = co_await ws.async_handshake(host_field, target, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return std::unexpected(error_from(hec));
  co_return std::move(ws);
}

}  // namespace

asio::awaitable<void> bridge_pear_to_local_server(std::shared_ptr<PearHub> hub, std::string id,
                                                  runtime::QueueReceiver<std::string> frames) {
  auto ex = co_await asio::this_coro::executor;
  auto opened = co_await open_local_websocket(ex, hub->local_sync_url);
  if (!opened) {
    warn("connect Pear to local sync server: ", opened.error());
    // The worker is told nothing: the peer's own handshake limit ends the connection, and
    // until then its frames find no entry and are dropped.
    auto table = co_await hub->connections.lock();
    table->erase(id);
    co_return;
  }
  co_await relay_pear_connection(std::move(hub), std::move(id), std::move(*opened),
                                 std::move(frames));
}

namespace {

asio::awaitable<Result<>> accept_loopback_client(tcp::acceptor& acceptor,
                                                 std::optional<LocalWebSocket>& out) {
  auto [aec, socket] = co_await accept_close_on_exec(acceptor);
  if (aec) co_return std::unexpected(error_from(aec));
  boost::system::error_code lec, rec;
  auto local = socket.local_endpoint(lec);
  auto remote = socket.remote_endpoint(rec);
  if (lec || rec || !loopback_peer_is_this_process(local, remote)) {
    co_return fail("connection from another process refused");
  }
  out.emplace(std::move(socket));
  auto [hec] = co_await out->async_accept(asio::as_tuple(asio::use_awaitable));
  if (hec) co_return std::unexpected(error_from(hec));
  co_return Result<>();
}

asio::awaitable<Result<>> serve_attempt(std::shared_ptr<PearHub> hub, tcp::acceptor& acceptor,
                                        std::string key) {
  std::optional<LocalWebSocket> ws;
  auto accept = accept_loopback_client(acceptor, ws);
  auto opened = co_await runtime::timeout(hub->timings.loopback_open, std::move(accept));
  if (!opened) co_return fail("Pear loopback client did not connect in time");
  if (!*opened) co_return std::unexpected(std::move(opened->error()));

  // The frame queue exists before "connect" goes out; the router registers it with the id.
  auto [reply_tx, reply_rx] = runtime::make_oneshot<std::string>();
  auto [frames_tx, frames_rx] = runtime::make_queue<std::string>(kFrameQueueCapacity);
  std::uint64_t attempt = hub->next_attempt.fetch_add(1);
  {
    auto table = co_await hub->pending_connects.lock();
    // Replacing an earlier attempt's entry closes its reply slot: that attempt ends.
    table->erase(key);
    table->emplace(key, PendingConnect{attempt, std::move(reply_tx), std::move(frames_tx)});
  }
  std::vector<std::string> allowed;
  {
    auto keys = co_await hub->allowed_keys.lock();
    keys->insert(key);
    allowed.assign(keys->begin(), keys->end());
  }
  PearCommand cmd = command::Allow{std::move(allowed)};
  auto wrote = co_await write_pear_command_line(hub->worker, std::move(cmd));
  if (!wrote) co_return wrote;
  PearCommand next = command::Connect{key};
  wrote = co_await write_pear_command_line(hub->worker, std::move(next));
  if (!wrote) co_return wrote;

  auto receive = reply_rx.receive();
  auto id = co_await runtime::timeout(hub->timings.connect, std::move(receive));
  if (!id) {
    // Only this attempt's own entry: a later attempt for the key keeps its registration.
    auto table = co_await hub->pending_connects.lock();
    if (auto it = table->find(key); it != table->end() && it->second.attempt == attempt)
      table->erase(it);
    co_return fail("Pear connection timed out");
  }
  if (!*id) co_return std::unexpected(std::move(id->error()));
  co_await relay_pear_connection(hub, std::move(**id), std::move(*ws), std::move(frames_rx));
  co_return Result<>();
}

asio::awaitable<void> serve_pear_loopback(std::shared_ptr<PearHub> hub, tcp::acceptor acceptor,
                                          std::string key) {
  auto served = co_await serve_attempt(std::move(hub), acceptor, std::move(key));
  acceptor.close();
  if (!served) warn("Pear loopback connection failed: ", served.error());
}

}  // namespace

asio::awaitable<Result<std::string>> connect_via_pear(std::shared_ptr<PearHub> hub,
                                                      std::string key) {
  if (!is_valid_pear_public_key(key)) co_return fail("invalid Pear public key");
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  tcp::endpoint bind_to(asio::ip::address_v4::loopback(), 0);
  boost::system::error_code ec = open_close_on_exec(acceptor, bind_to.protocol());
  if (!ec) acceptor.bind(bind_to, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected(error_from(ec));
  auto local = acceptor.local_endpoint(ec);
  if (ec) co_return std::unexpected(error_from(ec));
  runtime::spawn(ex, serve_pear_loopback(std::move(hub), std::move(acceptor), std::move(key)));
  co_return fmt::format("ws://127.0.0.1:{}/sync", local.port());
}

}  // namespace vyr_core::sync::pear
