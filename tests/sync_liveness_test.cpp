// Sessions over real sockets through a loopback proxy that freezes, throttles and cuts:
// a connection that dies without a word is noticed on both sides, the device comes back,
// and a device that returns by another path is let in unless its old session still hears
// its peer.

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client_contexts.h"
#include "profile/peers.h"
#include "sync/blobs/blob.h"
#include "sync/client/peer_supervisor.h"
#include "sync/discovery/mdns_endpoint_cache.h"
#include "sync_test_peer.h"
#include "tcp_proxy.h"
#include "temp_dir.h"

namespace vyr_core::sync {
namespace {

using namespace std::chrono_literals;
using testing::awaitable;
using testing::run_on;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kDevice = "laptop";

// Short enough that a test spans many bounds, long enough that a loaded machine still
// answers a ping within one.
constexpr LivenessTimings kShort{
    .tick = 250ms, .silent_ticks = 3, .probe_deadline = 500ms, .retry_delay = 200ms};
// What a test allows past a bound before it calls the bound broken.
constexpr auto kSlack = 10s;

// Waits until `ready` holds or `limit` passed; how long it took, or none.
std::optional<SteadyClock::duration> time_until(const std::function<bool()>& ready,
                                                SteadyClock::duration limit) {
  const auto start = SteadyClock::now();
  while (!ready()) {
    if (SteadyClock::now() - start > limit) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return SteadyClock::now() - start;
}

double seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

bool holds_event(storage::EventLog& log, std::string_view chat, std::string_view id) {
  auto events = storage::event_log_read_chat(log, std::string(chat));
  if (!events) return false;
  for (const auto& e : *events) {
    if (e.eventId == id) return true;
  }
  return false;
}

// A hub with one pairing behind a proxy, and a device whose peer supervisor dials the hub
// through the proxy, both with short liveness timings.
class LivenessTest : public ::testing::Test {
 protected:
  LivenessTest() : hub_({testing::test_pairing("pair-1")}) {
    hub_.ctx->timings.liveness = kShort;
    hub_.start();
    proxy_.emplace(hub_.port);
    device_ = testing::client_context_in(dir_.path(), &hub_.clock, std::string(kDevice));
    device_->timings.liveness = kShort;
    // A retry after the error back-off would miss every bound below.
    device_->timings.peer_backoff_initial = 30s;
    hub_record_.id = std::string(testing::kServerDeviceId);
    hub_record_.label = "Hub";
    hub_record_.host = "127.0.0.1";
    hub_record_.port = proxy_->port();
    hub_record_.secretB64 = hub_.pairings()[0].secretB64;
    run_on(hub_.rt, set_peers(device_, {hub_record_}));
  }
  // The supervisor borrows the hub's clock and the device's folder: it ends first.
  ~LivenessTest() override {
    if (supervisor_) run_on(hub_.rt, stop(std::move(*supervisor_)));
  }
  static awaitable<void> stop(runtime::JoinHandle<void> task) {
    task.abort();
    (void)co_await testing::soon(task.join());
  }

  static awaitable<void> set_peers(std::shared_ptr<SyncClientContext> ctx,
                                   std::vector<OutboundPeer> peers) {
    *co_await ctx->peers->write() = std::move(peers);
  }

  // Starts the device's supervisor; returns once both sides hold the session.
  void start_device() {
    auto connected = device_->sync_events.subscribe();
    auto cache = std::make_shared<runtime::Mutex<MdnsEndpointCache>>();
    supervisor_ = hub_.rt.spawn(run_peer_supervisor_loop(
        device_, std::make_shared<runtime::Notify>(), cache, hub_record_.id));
    (void)run_on(hub_.rt, testing::next_sync_event(connected, "peer-connected"));
    ASSERT_TRUE(time_until([&] { return hub_.ctx->live_registry->contains(kDevice); }, kSlack));
  }

  // Records an event on the device, as its recording does.
  ChatEventWire record_on_device(std::string id) {
    ChatEventWire e = testing::test_event("notes", std::move(id),
                                          testing::stamp(hub_.clock.wall_ms(), 0, "laptop"),
                                          std::string(kDevice));
    EXPECT_TRUE(storage::event_log_append(*device_->event_log, e).value_or(false));
    (void)device_->event_bus.send(e);
    return e;
  }

  testing::TestServer hub_;
  std::optional<testing::TcpProxy> proxy_;
  testing::TempDir dir_;
  std::shared_ptr<SyncClientContext> device_;
  OutboundPeer hub_record_;
  std::optional<runtime::JoinHandle<void>> supervisor_;
};

// The path freezes (a laptop sleeps, a NAT forgets): each side ends its session within
// the silence bound, and the device comes back, after the short retry, with the event it
// wrote meanwhile.
TEST_F(LivenessTest, FrozenSessionEndsOnBothSidesAndTheDeviceComesBackWithItsEvent) {
  auto hub_events = hub_.ctx->sync_events.subscribe();
  auto device_events = device_->sync_events.subscribe();
  start_device();
  ASSERT_EQ(proxy_->open().size(), 1u);
  const auto frozen = proxy_->open().front();
  proxy_->freeze(frozen);
  const auto start = SteadyClock::now();
  const ChatEventWire offline = record_on_device("written-while-frozen");

  const auto hub_end = run_on(hub_.rt, testing::next_sync_event(hub_events, "peer-disconnected"));
  const auto hub_ended = SteadyClock::now() - start;
  (void)hub_end;
  const auto device_end = run_on(hub_.rt, testing::next_sync_event(device_events, "peer-error"));
  const auto device_ended = SteadyClock::now() - start;
  EXPECT_NE(testing::field(device_end, "message").find("no answer for 0.75 s"), std::string::npos)
      << testing::field(device_end, "message");
  EXPECT_LT(hub_ended, kShort.silence() + kSlack);
  EXPECT_LT(device_ended, kShort.silence() + kSlack);

  const auto back =
      time_until([&] { return holds_event(*hub_.ctx->event_log, "notes", offline.eventId); },
                 kShort.silence() + kShort.retry_delay + kSlack);
  ASSERT_TRUE(back) << "the event written while frozen never reached the hub";
  std::printf(
      "frozen path: hub ended its session after %.2f s, the device after %.2f s; the "
      "event was at the hub %.2f s after the freeze (bound %.2f s, retry %.2f s)\n",
      seconds(hub_ended), seconds(device_ended), seconds(SteadyClock::now() - start),
      seconds(kShort.silence()), seconds(kShort.retry_delay));
  EXPECT_GT(proxy_->accepted(), 1u);
}

// A Hello from a device that already has a session: refused while the old session's peer
// answers (a clone), admitted once the old one fails its probe (the old path froze), well
// before the silence bound would have ended it.
TEST_F(LivenessTest, ReturningDeviceReplacesASilentSessionAndALiveCloneIsRefused) {
  // Only the probe can end the old session here; each side still answers pings.
  hub_.ctx->timings.liveness.tick = 60s;
  device_->timings.liveness.tick = 60s;
  start_device();
  const std::string secret = hub_record_.secretB64;
  for (const bool frozen : {false, true}) {
    SCOPED_TRACE(frozen ? "old path frozen" : "old path live");
    if (frozen) proxy_->freeze(proxy_->open().front());
    const auto start = SteadyClock::now();
    const WireMessage answer =
        run_on(hub_.rt, [](unsigned short port, std::string secret) -> awaitable<WireMessage> {
          testing::TestPeer peer(co_await boost::asio::this_coro::executor);
          (void)co_await peer.connect(port);
          co_await peer.hello(secret, std::string(kDevice));
          WireMessage m = co_await peer.read_sealed();
          co_await peer.close();
          co_return m;
        }(hub_.port, secret));
    const auto took = SteadyClock::now() - start;
    if (!frozen) {
      const auto* refusal = std::get_if<wire::Error>(&answer);
      ASSERT_NE(refusal, nullptr) << wire_message_to_json_string(answer);
      EXPECT_EQ(refusal->code, "identity_collision");
      EXPECT_TRUE(hub_.ctx->live_registry->contains(kDevice));
    } else {
      EXPECT_TRUE(std::holds_alternative<wire::Welcome>(answer))
          << wire_message_to_json_string(answer);
      EXPECT_LT(took, kShort.probe_deadline + kSlack);
      std::printf("returning device admitted %.2f s after its Hello (probe deadline %.2f s)\n",
                  seconds(took), seconds(kShort.probe_deadline));
    }
  }
}

// A device that closes its connection and dials again at once is let in every time: its
// place is free as soon as its close reaches the hub.
TEST_F(LivenessTest, ReconnectRightAfterACleanCloseIsAdmitted) {
  const std::string secret = hub_record_.secretB64;
  const int refused =
      run_on(hub_.rt, [](unsigned short port, std::string secret) -> awaitable<int> {
        int refusals = 0;
        for (int i = 0; i < 40; ++i) {
          testing::TestPeer peer(co_await boost::asio::this_coro::executor);
          (void)co_await peer.connect(port);
          co_await peer.hello(secret, std::string(kDevice));
          WireMessage m = co_await peer.read_sealed();
          if (!std::holds_alternative<wire::Welcome>(m)) ++refusals;
          co_await peer.close();
        }
        co_return refusals;
      }(hub_.port, secret));
  EXPECT_EQ(refused, 0);
}

Bytes patterned(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return b;
}

// A blob served over a slow link for several silence bounds: the session is busy, not
// silent, and the blob arrives over the one connection.
TEST_F(LivenessTest, BlobThrottledPastTheSilenceBoundIsNotEnded) {
  const Bytes blob = patterned(300'000);
  const std::string hash = *sha256_hex(blob);
  ASSERT_TRUE(blob_store_put_bytes(hub_.ctx->blob_dir, hash, "image", blob));
  auto device_events = device_->sync_events.subscribe();
  start_device();
  proxy_->throttle(100'000);  // about three seconds of transfer: four bounds
  const auto start = SteadyClock::now();
  device_->blob_commands.send({hash, "image", false});
  (void)run_on(hub_.rt, testing::next_sync_event(device_events, "blob-arrived"));
  const auto took = SteadyClock::now() - start;
  EXPECT_GT(took, 2 * kShort.silence()) << "the throttle did not slow the transfer";
  EXPECT_EQ(blob_store_read(device_->blob_dir, hash, "image").value(), blob);
  EXPECT_EQ(proxy_->accepted(), 1u) << "the session was ended during the transfer";
}

}  // namespace
}  // namespace vyr_core::sync
