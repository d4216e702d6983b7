// The sync server's listener, the connection it accepted and the client's outbound socket,
// all open at once, against a program started meanwhile by other code (the window's
// toolkit starts the page's web process that way): the program holds none of them, so
// the port is free again the moment this process lets go of it.
#include <gtest/gtest.h>

#include <string>

#include "async_test.h"
#include "independent_peer_session.h"
#include "inherited_descriptors.h"
#include "sync/server/server.h"
#include "sync_test_peer.h"
#include "temp_dir.h"

namespace vyr_core::sync {
namespace {

namespace asio = boost::asio;
using testing::Descriptors;
using testing::field;
using testing::next_sync_event;
using testing::run_on;

std::size_t sockets_in(const Descriptors& now, const Descriptors& baseline) {
  std::size_t n = 0;
  for (const auto& [number, target] : now)
    if (target.starts_with("socket:") && !baseline.contains(number)) ++n;
  return n;
}

TEST(SyncDescriptors, AProgramStartedDuringASessionInheritsNoSyncSocket) {
  const Descriptors baseline = testing::descriptors_of_this_process();
  Pairing pairing = testing::test_pairing("p1");
  testing::TestServer srv({pairing});
  auto events = srv.ctx->sync_events.subscribe();
  // The product's own listener, bound on a free port.
  auto server = srv.rt.spawn(
      run_sync_server(srv.shutdown.subscribe(), srv.ctx, {asio::ip::make_address("127.0.0.1"), 0}));
  const std::string addr = field(run_on(srv.rt, next_sync_event(events, "server-started")), "addr");
  const auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));

  testing::TempDir client_dir;
  testing::IndependentPeerSession session{"127.0.0.1",       port,
                                          pairing.secretB64, "client-device",
                                          "Laptop",          std::string(testing::kServerDeviceId),
                                          client_dir.path()};
  auto client = srv.rt.spawn(testing::run_independent_peer_session(session));
  (void)run_on(srv.rt, next_sync_event(events, "peer-connected"));

  // Listener, accepted connection and outbound connection: the check saw them all.
  EXPECT_GE(sockets_in(testing::descriptors_of_this_process(), baseline), 3u);
  const Descriptors inherited = testing::descriptors_a_spawned_child_inherits(baseline);
  EXPECT_TRUE(inherited.empty()) << testing::describe(inherited);

  client.abort();
  (void)run_on(srv.rt, client.join());
  srv.shutdown.trigger();
  (void)run_on(srv.rt, server.join());
}

}  // namespace
}  // namespace vyr_core::sync
