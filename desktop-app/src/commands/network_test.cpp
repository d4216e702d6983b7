/*
 * Calls the network commands by name through a TestApp and compares their replies as exact JSON
 * text. The resync test also puts watermarks straight into the shared state, then checks the log
 * and reads both saved files back, so the count, the log line and the files must agree.
 */
#include <string>

#include <gtest/gtest.h>

#include "harness.h"
#include "json/codec.h"
#include "profile/pairings.h"
#include "profile/peers.h"
#include "sync/discovery/lan_addresses.h"

namespace vyr_desktop {
namespace {

using testing::TestApp;

TEST(NetworkCommands, AdvertisedHostAndStatusAndAddresses) {
  TestApp app;
  std::string ips;
  vyr_core::json::write(vyr_core::sync::list_lan_addresses(), ips);
  EXPECT_EQ(app.call("list_lan_ips").text, ips);
  EXPECT_EQ(app.call("get_advertised_host").text,
            "\"" + testing::read_locked(app.runtime(), app.state()->advertised_host) + "\"");
  // Empty text, outer spaces and an IPv6 address must come back unchanged: the command neither
  // trims nor checks the host.
  for (const char* host : {"", "  10.0.0.9 ", "fe80::1"}) {
    std::string args = std::string(R"({"host":")") + host + "\"}";
    EXPECT_EQ(app.call("set_advertised_host", args).text, "null");
    EXPECT_EQ(app.call("get_advertised_host").text, std::string("\"") + host + "\"");
  }
  EXPECT_EQ(app.call("get_server_status").text, R"({"status":"stopped","addr":null,"error":null})");
}

vyr_core::HlcTimestamp stamp() {
  vyr_core::HlcTimestamp t;
  t.physicalMs = 5;
  return t;
}

TEST(ForceFullResync, CountsEachWatermarkOnceAndSavesOnlyWhenSomeWereSet) {
  TestApp app;
  // With nothing to clear, the command answers 0, logs nothing at info level and does not create
  // pairings.json.
  EXPECT_EQ(app.call("force_full_resync").text, "0");
  EXPECT_TRUE(app.logs().texts("vyr_desktop_lib::commands", vyr_core::log::Level::info).empty());
  EXPECT_FALSE(std::filesystem::exists(app.state()->paths.pairings));

  struct Fill {
    // Locks pairings before peers, the order clear_sync_progress uses; taking them the other way
    // round could leave two coroutines waiting for each other.
    static boost::asio::awaitable<void> run(std::shared_ptr<AppState> s) {
      auto pairings = co_await s->pairings->write();
      auto peers = co_await s->peers->write();
      vyr_core::Pairing p;
      p.id = "slot";
      p.lastSentToPhoneHlc = stamp();
      pairings->push_back(p);
      vyr_core::OutboundPeer a;
      a.id = "a";
      a.lastSentHlc = stamp();
      a.lastReceivedHlc = stamp();
      vyr_core::OutboundPeer b;
      b.id = "b";
      peers->push_back(a);
      peers->push_back(b);
    }
  };
  app.runtime().block_on(Fill::run(app.state()));
  // One stamp on the slot, two on peer a and none on peer b: 1 + 2 + 0 = 3.
  EXPECT_EQ(app.call("force_full_resync").text, "3");
  EXPECT_EQ(app.logs().texts("vyr_desktop_lib::commands", vyr_core::log::Level::info),
            std::vector<std::string>{"cleared 3 sync watermark(s); peers replay on reconnect"});
  auto peers = vyr_core::load_peer_file(app.state()->paths.peers);
  ASSERT_TRUE(peers);
  ASSERT_EQ(peers->size(), 2u);
  EXPECT_FALSE((*peers)[0].lastSentHlc);
  auto pairings = vyr_core::load_pairing_file(app.state()->paths.pairings);
  ASSERT_TRUE(pairings);
  ASSERT_EQ(pairings->size(), 1u);
  EXPECT_FALSE((*pairings)[0].lastSentToPhoneHlc);
  // The stack was not running before the call, so the command must not start it.
  EXPECT_FALSE(sync_stack_running(*app.state()));
}

}  // namespace
}  // namespace vyr_desktop
