/*
 * Binds the listening port, accepts sockets until shutdown and runs each as its own task. Both
 * entry points share the bind and the failure report; one stays in the accept loop itself, the
 * other spawns it and returns its handle. The accept loop passes each socket through the handshake
 * queue, and the slot it gets travels with the socket into the connection task. Status slots are
 * written before the matching event is published, each guard being released first, so a subscriber
 * that reads the status on an event finds it up to date.
 */
#include "sync/server/server.h"

#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log.h"
#include "runtime/task.h"
#include "sync/protocol/sealed_sends.h"
#include "sync/protocol/socket_options.h"
#include "sync/protocol/sockets.h"
#include "sync/protocol/sync_websocket.h"
#include "sync/server/handshake_queue.h"
#include "sync/server/server_context.h"
#include "sync/server/server_log.h"
#include "sync/server/server_session.h"

namespace vyr_core::sync {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Each step runs only if the ones before it succeeded, so `ec` keeps the first failure. Address
// reuse must be set before the bind to have an effect on it.
Result<tcp::acceptor> bind_listener(const asio::any_io_executor& ex, const tcp::endpoint& at) {
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec = open_close_on_exec(acceptor, at.protocol());
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return std::unexpected(
        Error(ec.message()).context(fmt::format("bind {}", socket_address_text(at))));
  }
  return acceptor;
}

// The address slot is left alone here; only the status and the cause change. `fatal_target` lets
// the desktop and the daemon log under their own names.
asio::awaitable<void> report_bind_failure(SyncServerContext& ctx, const Error& error,
                                          std::string_view fatal_target) {
  // With its cause: "bind <address>" alone does not say why the port could not be had.
  const std::string text = error.render();
  log::logger(fatal_target).error("sync server fatal: {}", text);
  {
    auto status = co_await ctx.status.status->write();
    *status = "error";
  }
  {
    auto cause = co_await ctx.status.error->write();
    *cause = text;
  }
  publish_sync_event(ctx, storage::sync_event_server_error(text));
}

asio::awaitable<void> listen_and_serve(runtime::Shutdown shutdown,
                                       std::shared_ptr<SyncServerContext> ctx,
                                       tcp::endpoint address, std::string_view fatal_target) {
  auto acceptor = bind_listener(co_await asio::this_coro::executor, address);
  if (!acceptor) co_return co_await report_bind_failure(*ctx, acceptor.error(), fatal_target);
  co_await serve_listener(std::move(*acceptor), std::move(ctx), std::move(shutdown));
}

}  // namespace

// An IPv6 address contains colons itself, so without the brackets its last group and the port
// could not be told apart.
std::string socket_address_text(const tcp::endpoint& endpoint) {
  const auto& a = endpoint.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), endpoint.port());
  return fmt::format("{}:{}", a.to_string(), endpoint.port());
}

asio::awaitable<void> run_sync_server(runtime::Shutdown shutdown,
                                      std::shared_ptr<SyncServerContext> ctx,
                                      tcp::endpoint address) {
  co_await listen_and_serve(std::move(shutdown), std::move(ctx), address, kDesktopFatalLogTarget);
}

// The bind runs in the caller's coroutine and only the accept loop is spawned, so a returned
// handle means the port is already held.
asio::awaitable<Result<runtime::JoinHandle<void>>> start_server_accept_loop(
    runtime::Shutdown shutdown, tcp::endpoint address, std::shared_ptr<SyncServerContext> ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto acceptor = bind_listener(ex, address);
  if (!acceptor) {
    co_await report_bind_failure(*ctx, acceptor.error(), kDaemonFatalLogTarget);
    // The error is moved out only after the report above has read it.
    co_return std::unexpected(std::move(acceptor.error()));
  }
  co_return runtime::spawn(
      ex, serve_listener(std::move(*acceptor), std::move(ctx), std::move(shutdown)));
}

asio::awaitable<void> serve_listener(tcp::acceptor acceptor, std::shared_ptr<SyncServerContext> ctx,
                                     runtime::Shutdown shutdown) {
  boost::system::error_code ec;
  // Asked of the socket, not taken from the requested address: after a bind to port 0 this gives
  // the port the system chose.
  tcp::endpoint bound = acceptor.local_endpoint(ec);
  const std::string addr = socket_address_text(bound);
  {
    auto status = co_await ctx->status.status->write();
    *status = "running";
  }
  {
    auto slot = co_await ctx->status.addr->write();
    *slot = addr;
  }
  {
    auto cause = co_await ctx->status.error->write();
    // Clears the cause of an earlier failed bind, which would otherwise stand beside "running".
    cause->reset();
  }
  publish_sync_event(*ctx, storage::sync_event_server_started(addr));
  server_log().info("sync server listening on {}", addr);

  auto ex = co_await asio::this_coro::executor;
  // Silent connections would otherwise use up the process's descriptors, and a paired
  // device's connection or an append would then fail.
  HandshakeQueue in_handshake(kMaxConnectionsInHandshake, kMaxHandshakesPerAddress);
  // Empty until the first push-out, so that one is logged at once. With push-outs at 0 s, 30 s and
  // 60 s, the first and the last are logged.
  std::optional<Clock::MonoTime> push_logged;
  for (;;) {
    // Whichever finishes first cancels the other. Shutdown is the left operand, so index 0 means
    // stop, here and in the pause below.
    auto next = co_await (shutdown.wait(asio::use_awaitable) || accept_close_on_exec(acceptor));
    if (next.index() == 0) break;
    auto& [accept_ec, socket] = std::get<1>(next);
    if (accept_ec) {
      server_log().warn("accept error: {}", accept_ec.message());
      // Out of descriptors, say: retrying at once would spin on the same failure.
      asio::steady_timer pause(ex, ctx->timings.accept_error_pause);
      // The pause also waits for shutdown, so a failing accept does not delay the stop.
      auto waited = co_await (shutdown.wait(asio::use_awaitable) ||
                              pause.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (waited.index() == 0) break;
      continue;
    }
    tcp::endpoint peer = socket.remote_endpoint(ec);
    auto admitted = in_handshake.admit(peer);
    // The push-out itself is done by the queue for every excess connection; the minute limits only
    // the warning.
    if (admitted.pushed_out) {
      const Clock::MonoTime now = ctx->time->mono();
      if (!push_logged || now - *push_logged >= std::chrono::minutes(1)) {
        push_logged = now;
        server_log().warn("closed connection {}, the oldest still in its handshake, for {}",
                          *admitted.pushed_out, socket_address_text(peer));
      }
    }
    // Not awaited, so a slow peer does not hold up the next accept. The loop also does not wait
    // for these tasks at the end: "stopped" can be published while some are still ending on their
    // own copy of the shutdown signal.
    runtime::spawn(ex, run_server_connection_task(std::move(socket), peer, ctx, shutdown,
                                                  std::move(admitted.slot)));
  }

  {
    auto status = co_await ctx->status.status->write();
    *status = "stopped";
  }
  {
    auto slot = co_await ctx->status.addr->write();
    slot->reset();
  }
  publish_sync_event(*ctx, storage::sync_event_server_stopped());
  server_log().info("sync server on {} stopped", addr);
}

asio::awaitable<void> run_server_connection_task(tcp::socket socket, tcp::endpoint peer_address,
                                                 std::shared_ptr<SyncServerContext> ctx,
                                                 runtime::Shutdown shutdown,
                                                 HandshakeSlot handshake) {
  const std::string peer = socket_address_text(peer_address);
  enable_sync_keepalive(socket);
  enable_sync_no_delay(socket);
  // Taken before the slot is moved into the session below. The session gives up the slot at its
  // first frame, while this signal stays here for the whole race.
  const HandshakeSlot::PushedOut pushed_out = handshake.pushed_out();
  auto ended =
      co_await (serve_sync_connection(peer, ctx, std::move(socket), peer_address.address(),
                                      std::move(handshake)) ||
                shutdown.wait(asio::use_awaitable) || pushed_out.wait(asio::use_awaitable));
  // Only a session that ended by itself with an error is logged; shutdown and a push-out cancel
  // the session and give index 1 or 2.
  if (ended.index() == 0 && !std::get<0>(ended)) {
    server_log().debug("connection {} ended: {}", peer, std::get<0>(ended).error().render());
  }
  // Reached on all three endings, after the session has finished or been cancelled.
  publish_sync_event(*ctx, storage::sync_event_peer_disconnected(peer));
}

}  // namespace vyr_core::sync
