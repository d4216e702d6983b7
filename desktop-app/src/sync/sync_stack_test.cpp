/*
 * Drives the whole stack through a test application: starting, stopping, a port already taken, a
 * failing announcement and an exit with a stuck task. Restarts block until the coroutine is done,
 * but the server reports its status from its own task, so status checks poll. Injected
 * dependencies replace the mDNS announcer and the peer supervisor where a test needs to count or
 * fail them.
 */
#include "sync/sync_stack.h"

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "harness.h"
#include "test_process.h"

namespace vyr_desktop {
namespace {

using testing::read_locked;
using testing::TestApp;
using testing::TestAppOptions;
namespace asio = boost::asio;

// Returns the last status seen even when the wait gives up, so a failed expectation prints the
// actual value.
std::string wait_status(TestApp& app, std::string_view want) {
  std::string now;
  (void)vyr_server::testing::wait_until(
      [&] { return (now = read_locked(app.runtime(), app.state()->server_status)) == want; });
  return now;
}

void restart(TestApp& app, bool start) {
  app.runtime().block_on(restart_sync_stack(app.state(), start));
}

// Counts announcements ever made and those still held. The two differ once a registration has been
// withdrawn.
struct Announcements {
  std::atomic<int> made{0};
  std::atomic<int> live{0};
};

// With fail set, the announcer returns an error before touching either counter.
SyncStackDeps counting_mdns(std::shared_ptr<Announcements> a, bool fail = false) {
  SyncStackDeps deps;
  deps.announce_mdns = [a, fail](std::string, std::uint16_t, std::string,
                                 std::string mode) -> vc::Result<MdnsRegistration> {
    EXPECT_EQ(mode, "request");
    if (fail) return vc::fail("create mDNS daemon");
    ++a->made;
    ++a->live;
    // The custom deleter stands for the withdrawal: live drops when the last holder lets go, which
    // shows whether the stack really released its registration.
    return MdnsRegistration(new int(0), [a](void* p) {
      --a->live;
      delete static_cast<int*>(p);
    });
  };
  return deps;
}

// Follows the counters through a full cycle: made goes 1, 1, 1, 2 while live goes 1, 1, 0, 1. The
// repeated start and stop must change nothing.
TEST(SyncStack, StopThenStartGivesNewTasksStatusAndAdvertisement) {
  auto mdns = std::make_shared<Announcements>();
  TestApp app({.prefs_json = R"({"syncServerEnabled":true})",
               .settings_json = R"({"port":0,"deviceName":"T","discoverable":true})",
               .sync_deps = counting_mdns(mdns)});
  EXPECT_TRUE(sync_stack_running(*app.state()));
  EXPECT_EQ(wait_status(app, "running"), "running");
  EXPECT_EQ(mdns->live, 1);

  restart(app, true);  // already running: nothing happens
  EXPECT_EQ(mdns->made, 1);

  restart(app, false);
  EXPECT_FALSE(sync_stack_running(*app.state()));
  EXPECT_EQ(wait_status(app, "stopped"), "stopped");
  EXPECT_FALSE(read_locked(app.runtime(), app.state()->server_addr));
  EXPECT_EQ(mdns->live, 0);

  restart(app, false);  // already stopped
  restart(app, true);
  EXPECT_EQ(wait_status(app, "running"), "running");
  EXPECT_EQ(mdns->made, 2);
  EXPECT_EQ(mdns->live, 1);
}

TEST(SyncStack, PortInUseShowsAsErrorAndStopsPromptly) {
  asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor stays open to the end of the test, so
  // the stack's server cannot bind the same one.
  asio::ip::tcp::acceptor taken(io,
                                asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = taken.local_endpoint().port();
  TestApp app({.prefs_json = R"({"syncServerEnabled":false})",
               .settings_json = R"({"port":)" + std::to_string(port) + R"(,"deviceName":"T"})"});
  restart(app, true);
  // Running means that the slot holds a handle, not that the server is listening, so this holds
  // even though the bind fails.
  EXPECT_TRUE(sync_stack_running(*app.state()));
  EXPECT_EQ(wait_status(app, "error"), "error");
  auto emits = app.shell().wait_emits(1, vyr_server::testing::kChildLimit);
  ASSERT_FALSE(emits.empty());
  EXPECT_EQ(emits.back().event, "sync-event");
  EXPECT_NE(emits.back().payload.find(R"("kind":"server-error")"), std::string::npos);
  restart(app, false);
  EXPECT_FALSE(sync_stack_running(*app.state()));
  // Stopping the stack writes no status of its own, so the error stays visible afterwards.
  EXPECT_EQ(read_locked(app.runtime(), app.state()->server_status), "error");
}

TEST(SyncStack, FailingMdnsWarnsAndLeavesNoRegistration) {
  auto mdns = std::make_shared<Announcements>();
  TestApp app({.prefs_json = R"({"syncServerEnabled":true})",
               .settings_json = R"({"port":0,"deviceName":"T","discoverable":true})",
               .sync_deps = counting_mdns(mdns, true)});
  auto warns = app.logs().texts("vyr_desktop_lib", vc::log::Level::warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0], "mDNS announce failed: create mDNS daemon");
  EXPECT_EQ(app.state()->mdns_registration->value, nullptr);
  // A failed announcement costs only the advertisement; the tasks keep running.
  EXPECT_TRUE(sync_stack_running(*app.state()));
}

// Ignores the shutdown it is given and waits on a local notifier that nobody signals, so only an
// abort can end it.
boost::asio::awaitable<void> deaf_supervisor(std::shared_ptr<vc::sync::SyncClientContext>,
                                             std::shared_ptr<vc::runtime::Notify>,
                                             vc::runtime::Shutdown) {
  vc::runtime::Notify never;
  co_await never.notified();
}

TEST(SyncStack, ExitAbortsATaskThatIgnoresShutdownAfterItsLimit) {
  SyncStackDeps deps;
  deps.run_peer_supervisor = deaf_supervisor;
  deps.exit_task_limit = std::chrono::milliseconds(100);
  TestApp app({.prefs_json = R"({"syncServerEnabled":true})", .sync_deps = deps});
  auto began = std::chrono::steady_clock::now();
  app.runtime().block_on(shutdown_sync_on_exit(app.state()));
  // The bound is far above the 100 ms limit to allow for slow machines, yet still catches an exit
  // that waits for the stuck task.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_FALSE(sync_stack_running(*app.state()));
  auto warns = app.logs().texts("vyr_desktop_lib", vc::log::Level::warn);
  // Exactly one warning means that the server task ended within its own limit and only the
  // supervisor had to be aborted.
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0], "peer supervisor task did not stop within 100 ms; aborted");
}

}  // namespace
}  // namespace vyr_desktop
