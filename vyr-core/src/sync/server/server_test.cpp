#include "sync/server/server.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "sync_test_peer.h"

namespace vyr_core::sync {
namespace {

using namespace vyr_core::testing;
using asio::awaitable;

awaitable<std::pair<std::string, std::optional<std::string>>> status_of(SyncServerContext& ctx) {
  std::string status = *co_await ctx.status.status->read();
  std::optional<std::string> addr = *co_await ctx.status.addr->read();
  co_return std::pair{status, addr};
}

awaitable<void> open_two_sessions(TestServer& srv, std::string secret,
                                  runtime::BroadcastReceiver<SyncEvent>& events,
                                  std::vector<TestPeer>& peers) {
  auto started = co_await next_sync_event(events, "server-started");
  EXPECT_EQ(field(started, "addr"), "127.0.0.1:" + std::to_string(srv.port));
  auto [status, addr] = co_await status_of(*srv.ctx);
  EXPECT_EQ(status, "running");
  EXPECT_EQ(addr, "127.0.0.1:" + std::to_string(srv.port));
  peers.emplace_back(srv.rt.executor());
  co_await peers.back().join(srv.port, secret, "phone-1");
  peers.emplace_back(srv.rt.executor());
  co_await peers.back().connect(srv.port);  // still before its first frame
  co_await next_sync_event(events, "peer-connected");
}

awaitable<void> after_stop(TestServer& srv, runtime::BroadcastReceiver<SyncEvent>& events) {
  std::vector<std::string> kinds;
  while (kinds.size() < 3) {
    auto e = co_await soon(events.recv());
    kinds.push_back(field(*e, "kind"));
  }
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"peer-disconnected", "peer-disconnected", "server-stopped"}));
  auto [status, addr] = co_await status_of(*srv.ctx);
  EXPECT_EQ(status, "stopped");
  EXPECT_FALSE(addr);
}

TEST(SyncServer, ReportsRunningAndStopsEveryConnectionOnShutdown) {
  Pairing p = test_pairing("p1");
  TestServer srv({p});
  auto events = srv.ctx->sync_events.subscribe();
  srv.start();
  std::vector<TestPeer> peers;
  run_on(srv.rt, open_two_sessions(srv, p.secretB64, events, peers));
  srv.stop();
  run_on(srv.rt, after_stop(srv, events));
  EXPECT_FALSE(srv.ctx->live_registry->contains("phone-1"));
  // The port is free again.
  asio::ip::tcp::acceptor again(srv.rt.executor(), {asio::ip::make_address("127.0.0.1"), srv.port});
}

awaitable<void> bind_failure(TestServer& srv, runtime::BroadcastReceiver<SyncEvent>& events) {
  co_await next_sync_event(events, "server-started");
  runtime::ShutdownSignal second;
  asio::ip::tcp::endpoint taken(asio::ip::make_address("127.0.0.1"), srv.port);
  co_await run_sync_server(second.subscribe(), srv.ctx, taken);
  auto failed = co_await next_sync_event(events, "server-error");
  EXPECT_EQ(field(failed, "message"),
            "bind 127.0.0.1:" + std::to_string(srv.port) + ": Address already in use");
  auto [status, addr] = co_await status_of(*srv.ctx);
  EXPECT_EQ(status, "error");
  EXPECT_EQ(addr, "127.0.0.1:" + std::to_string(srv.port));  // kept from the first server
}

TEST(SyncServer, BindFailureShowsAsError) {
  TestServer srv;
  auto events = srv.ctx->sync_events.subscribe();
  srv.start();
  log::Capture cap;
  run_on(srv.rt, bind_failure(srv, events));
  EXPECT_EQ(
      cap.texts(kDesktopFatalLogTarget, log::Level::err),
      std::vector<std::string>{"sync server fatal: bind 127.0.0.1:" + std::to_string(srv.port) +
                               ": Address already in use"});
}

awaitable<void> first_accept_error(const log::Capture& cap) {
  while (cap.texts(kServerLogTarget, log::Level::warn).empty()) co_await settle();
  // Spinning would log thousands of failures in this window.
  co_await expect_pending(runtime::Notify().notified(), "");
}

TEST(SyncServer, AcceptErrorPausesBeforeRetrying) {
  TestServer srv;
  srv.ctx->timings.accept_error_pause = std::chrono::hours(1);
  log::Capture cap;
  srv.start();
  ::shutdown(srv.listener_fd, SHUT_RDWR);  // every accept now fails
  run_on(srv.rt, first_accept_error(cap));
  srv.stop();  // the pause gives way to shutdown
  auto warnings = cap.texts(kServerLogTarget, log::Level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("accept error: ", 0), 0u);
}

TEST(SyncServer, SocketAddressText) {
  EXPECT_EQ(socket_address_text({asio::ip::make_address("10.0.0.2"), 8765}), "10.0.0.2:8765");
  EXPECT_EQ(socket_address_text({asio::ip::make_address("::"), 8765}), "[::]:8765");
}

}  // namespace
}  // namespace vyr_core::sync
