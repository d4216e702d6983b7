/*
 * Checks that a client context built beside a test server really is joined to it. The test body
 * compares the plain members with the server's; the coroutine covers what has to be awaited,
 * namely the locked values and the channels. Messages go in on the client's side and must come out
 * on the server's.
 */
#include "sync/client_beside_server.h"

#include <gtest/gtest.h>

#include "sync_test_peer.h"

namespace vyr_core::sync {
namespace {

testing::awaitable<void> check_shared(std::shared_ptr<SyncClientContext> ctx,
                                      SyncServerContext& server) {
  EXPECT_EQ(*co_await ctx->transport_mode->read(), SyncTransportMode::pearPreferred);
  EXPECT_EQ((co_await ctx->peers->read())->size(), 1u);
  EXPECT_FALSE(*co_await ctx->pear_hub->read());
  // One set of channels: what one side publishes, the other side's subscribers get.
  auto events = server.sync_events.subscribe();
  // Both receivers are made before anything is sent, so each message has a subscriber waiting for
  // it.
  auto commands = server.blob_download_requests.subscribe();
  EXPECT_TRUE(ctx->sync_events.send(storage::sync_event_server_stopped()));
  EXPECT_TRUE(ctx->blob_commands.send(BlobCommand{"h", "image", true}));
  EXPECT_EQ(storage::sync_event_kind(*co_await events.recv()), "server-stopped");
  EXPECT_EQ((co_await commands.recv())->hash, "h");
}

TEST(SyncClientContext, SharesTheServersStoreAndChannels) {
  testing::TestServer server;
  DataDirPaths paths = data_dir_paths_new(server.dir.path());
  AppSettings settings;
  settings.syncTransportMode = SyncTransportMode::pearPreferred;
  OutboundPeer peer;
  peer.id = "peer";
  auto ctx =
      new_sync_client_context(paths, DesktopIdentity{"me", "My PC"}, settings, {peer}, *server.ctx);
  EXPECT_EQ(ctx->device_id, "me");
  EXPECT_EQ(ctx->device_name, "My PC");
  EXPECT_EQ(ctx->peers_path, paths.peers);
  EXPECT_EQ(ctx->event_log, server.ctx->event_log);
  EXPECT_EQ(ctx->clock, server.ctx->clock);
  EXPECT_EQ(ctx->download_limit, server.ctx->file_download_limit);
  EXPECT_EQ(ctx->blob_dir, server.ctx->blob_dir);
  EXPECT_EQ(ctx->time, server.ctx->time);
  // The coroutine holds the server context by reference. That works because `server` is a local of
  // this test and is declared before `ctx`, so it is destroyed after it.
  testing::run_on(server.rt, check_shared(ctx, *server.ctx));
}

}  // namespace
}  // namespace vyr_core::sync
