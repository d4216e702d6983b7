// The embedded mDNS responder on a real network: announcement, browse and the discovery
// supervisor in one process, on the loopback interface of a network namespace of their
// own, so that nothing reaches or comes from the machine's networks. run_in_netns.sh starts
// this binary that way and sets VYR_MDNS_NETNS; without it every test skips.

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>

#include "async_test.h"
#include "inherited_descriptors.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "supervisor_fixture.h"
#include "sync/client/discovery_supervisor.h"
#include "sync/discovery/mdns.h"
#include "sync/discovery/mdns_announcement.h"

namespace vyr_core::sync {
namespace {

using namespace std::chrono_literals;
using testing::awaitable;

constexpr std::string_view kDeviceId = "a1b2c3d4-loopback-device";
constexpr std::string_view kFullname = "Vyr a1b2c3d4._vyr-sync._tcp.local.";

bool in_own_namespace() {
  const char* v = std::getenv("VYR_MDNS_NETNS");
  return v != nullptr && std::string_view(v) == "1";
}

// The next browse event about our service, within the test's patience; others (there are
// none in a fresh namespace) are passed over.
awaitable<MdnsBrowseEvent> next_about_ours(runtime::QueueReceiver<MdnsBrowseEvent>& rx) {
  for (;;) {
    auto got = co_await testing::soon(rx.recv());
    if (!got) throw std::runtime_error("browse queue closed");
    const auto name = std::visit(
        [](const auto& e) -> std::string {
          if constexpr (requires { e.fullname; }) return e.fullname;
          return std::string(kFullname);  // the end concerns everyone
        },
        *got);
    if (name == kFullname) co_return std::move(*got);
  }
}

// Waits for the resolution of our service, passing over the found event before it.
awaitable<MdnsServiceResolved> resolved(runtime::QueueReceiver<MdnsBrowseEvent>& rx) {
  for (;;) {
    auto e = co_await next_about_ours(rx);
    if (auto* r = std::get_if<MdnsServiceResolved>(&e)) co_return std::move(*r);
    if (!std::holds_alternative<MdnsServiceFound>(e))
      throw std::runtime_error("expected the service to resolve");
  }
}

class MdnsLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_own_namespace()) GTEST_SKIP() << "needs its own network namespace (run_in_netns.sh)";
  }
  runtime::Runtime rt{{.worker_threads = 2}};
};

TEST_F(MdnsLoopbackTest, AnnouncementResolvesExactlyAndIsRemovedOnRelease) {
  testing::run_on(rt, []() -> awaitable<void> {
    auto browser = create_mdns_responder();
    EXPECT_TRUE(browser.has_value()) << browser.error().render();
    if (!browser) co_return;
    auto ex = co_await boost::asio::this_coro::executor;
    auto rx = (*browser)->browse(std::string(kSyncServiceType), ex);
    EXPECT_TRUE(rx.has_value()) << rx.error().render();
    if (!rx) co_return;

    std::optional<MdnsAnnouncement> slot;
    auto first = announce_sync_service_mdns("127.0.0.1", 47001, kDeviceId, "request");
    EXPECT_TRUE(first.has_value()) << first.error().render();
    if (!first) co_return;
    slot.emplace(std::move(*first));
    EXPECT_EQ(slot->fullname, kFullname);

    auto r = co_await resolved(*rx);
    EXPECT_EQ(r.host_name, "vyr-a1b2c3d4.local");
    EXPECT_EQ(r.port, 47001);
    EXPECT_EQ(r.addresses.size(), 1u);
    if (!r.addresses.empty()) {
      EXPECT_EQ(r.addresses[0].to_string(), "127.0.0.1");
    }
    EXPECT_EQ(mdns_txt_text(r, "deviceId"), std::string(kDeviceId));
    EXPECT_EQ(mdns_txt_text(r, "pairingMode"), "request");
    EXPECT_EQ(r.txt.size(), 2u);

    // A re-announce withdraws the old records before the new ones go out.
    auto again = reannounce_sync_service_mdns(slot, "127.0.0.1", 47002, kDeviceId, "qr");
    EXPECT_TRUE(again.has_value()) << again.error().render();
    if (!again) co_return;
    auto gone = co_await next_about_ours(*rx);
    EXPECT_TRUE(std::holds_alternative<MdnsServiceRemoved>(gone));
    auto moved = co_await resolved(*rx);
    EXPECT_EQ(moved.port, 47002);
    EXPECT_EQ(mdns_txt_text(moved, "pairingMode"), "qr");

    release_mdns_announcement(*slot);
    auto removed = co_await next_about_ours(*rx);
    EXPECT_TRUE(std::holds_alternative<MdnsServiceRemoved>(removed));

    (*browser)->release();
    for (;;) {
      auto end = co_await testing::soon(rx->recv());
      if (!end || std::holds_alternative<MdnsBrowseEnded>(*end)) break;
    }
    EXPECT_TRUE((*browser)->wait_ended(testing::kPatience));
  }());
}

// The responder's sockets, its netlink socket and its event loop's pipe stay in this
// process: a program started while it announces and browses inherits none of them.
TEST_F(MdnsLoopbackTest, AProgramStartedMeanwhileInheritsNoneOfTheRespondersDescriptors) {
  testing::run_on(rt, [](testing::Descriptors baseline) -> awaitable<void> {
    auto browser = create_mdns_responder();
    EXPECT_TRUE(browser.has_value()) << browser.error().render();
    if (!browser) co_return;
    auto rx = (*browser)->browse(std::string(kSyncServiceType),
                                 co_await boost::asio::this_coro::executor);
    EXPECT_TRUE(rx.has_value()) << rx.error().render();
    if (!rx) co_return;
    auto announced = announce_sync_service_mdns("127.0.0.1", 47004, kDeviceId, "request");
    EXPECT_TRUE(announced.has_value()) << announced.error().render();
    if (!announced) co_return;
    (void)co_await resolved(*rx);  // both responders are up and talking

    const testing::Descriptors inherited = testing::descriptors_a_spawned_child_inherits(baseline);
    EXPECT_TRUE(inherited.empty()) << testing::describe(inherited);

    release_mdns_announcement(*announced);
    (*browser)->release();
    for (;;) {
      auto end = co_await testing::soon(rx->recv());
      if (!end || std::holds_alternative<MdnsBrowseEnded>(*end)) break;
    }
    EXPECT_TRUE((*browser)->wait_ended(testing::kPatience));
  }(testing::descriptors_of_this_process()));
}

TEST_F(MdnsLoopbackTest, DiscoverySupervisorWakesThePairedPeerItHears) {
  testing::SupervisorWorld world(
      {testing::test_outbound_peer(std::string(kDeviceId), "127.0.0.1", 47003)}, 1000s);
  testing::run_on(rt, [](testing::SupervisorWorld& w) -> awaitable<void> {
    testing::ScriptedSessions sessions;
    auto peers_changed = std::make_shared<runtime::Notify>();
    runtime::ShutdownSignal signal;
    DiscoveryDeps deps;  // the real responder
    deps.run_session = sessions.runner();
    auto ex = co_await boost::asio::this_coro::executor;
    auto task = runtime::spawn(
        ex, run_discovery_supervisor(w.ctx, peers_changed, signal.subscribe(), std::move(deps)));

    // The first attempt comes at start; its back-off is long, so the next is the wake.
    auto first = co_await sessions.next();
    first.end(fail("refused"));
    auto announced = announce_sync_service_mdns("127.0.0.1", 47003, kDeviceId, "request");
    EXPECT_TRUE(announced.has_value()) << announced.error().render();
    if (announced) {
      auto woken = co_await sessions.next();
      EXPECT_EQ(woken.peer.host, "127.0.0.1");
      EXPECT_EQ(woken.peer.port, 47003);
      woken.end(fail("refused"));
      auto stored = co_await w.peer(std::string(kDeviceId));
      EXPECT_TRUE(stored && stored->lastDiscoveredAt.has_value());
      release_mdns_announcement(*announced);
    }
    signal.trigger();
    (void)co_await testing::soon(task.join());
  }(world));
}

// Ends the output with one plain line of the outcome, for the log of the run.
class SummaryLine : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest& u) override {
    std::printf("mdns loopback checks: %d passed, %d failed, %d skipped\n",
                u.successful_test_count(), u.failed_test_count(), u.skipped_test_count());
  }
};

}  // namespace
}  // namespace vyr_core::sync

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new vyr_core::sync::SummaryLine);
  return RUN_ALL_TESTS();
}
