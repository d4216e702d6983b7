// Relay through the server, three devices in one process over loopback: the test server B,
// and the client devices A and C, each with a folder of its own, both connected to B.
//
// BM_RelayLatency: 1,000 events at 100 a second, each appended on C and offered on C's bus
// as a recording does; for each, the time until B announces it stored (the direct hop C to
// B, the reference) and until A does (C to A through B). Counters: p50 and p99 of both, in
// microseconds, and the relay's over the direct's.
//
// BM_RelayBurst: 10,000 events recorded on C at once while A is connected; the process's
// CPU until A announced every one, per event, over the CPU per event of a direct catch-up
// of the same 10,000 events by a fresh device from B (measured next, in the same run).
// Both figures count the whole process: every device's work. Counters: each_once_on_A
// (1: every event once in A's store), any_sent_back_to_C (1 if B sent C any event frame:
// C raises its received watermark for every event frame, a duplicate too, and B has
// nothing else to send it).
// Run by hand: build/release/bench/sync_relay_bench

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "storage/eventlog.h"
#include "sync/client/client_session.h"
#include "sync_bench_client.h"
#include "sync_test_peer.h"
#include "temp_dir.h"

namespace {

using namespace vyr_core;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
namespace vt = vyr_core::testing;

constexpr std::size_t kNotices = 32'768;  // no announcement is lost to a slow listener

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Device {
  vt::TempDir dir;
  std::shared_ptr<sync::SyncClientContext> ctx;
  std::optional<runtime::JoinHandle<Result<>>> session;
};

asio::awaitable<void> next_notice(runtime::BroadcastReceiver<vyr_core::storage::SyncEvent>* events,
                                  std::string kind) {
  (void)co_await vt::next_sync_event(*events, kind);
}

asio::awaitable<void> join_device(Device* device) { (void)co_await device->session->join(); }

// A device of its own id dialling `server` with pairing `slot`; returns once connected and
// its catch-up of what B holds is written.
std::unique_ptr<Device> connect_device(vt::TestServer& server, std::size_t slot,
                                       const std::string& id) {
  auto device = std::make_unique<Device>();
  device->ctx = vyr_bench::client_context(device->dir.path(), &server.clock, id, kNotices);
  OutboundPeer peer = vyr_bench::server_peer(server, slot);
  vt::run_on(server.rt, vyr_bench::set_peers(device->ctx, {peer}));
  auto events = device->ctx->sync_events.subscribe();
  device->session = server.rt.spawn(sync::run_sync_client_session(device->ctx, peer));
  vt::run_on(server.rt, next_notice(&events, "peer-connected"));
  std::this_thread::sleep_for(50ms);
  return device;
}

void disconnect(vt::TestServer& server, Device& device) {
  device.session->abort();
  vt::run_on(server.rt, join_device(&device));
  while (server.ctx->live_registry->contains(device.ctx->device_id))
    std::this_thread::sleep_for(1ms);
}

// Stores the event on C and offers it to C's sessions, as a recording does.
void record_on(Device& device, const ChatEventWire& event) {
  if (!storage::event_log_append(*device.ctx->event_log, event)) std::abort();
  device.ctx->event_bus.send(event);
}

ChatEventWire event_of_c(const std::string& prefix, int i, std::int64_t ms) {
  return vt::test_event(fmt::format("chat-{}", i % 10), fmt::format("{}-{}", prefix, i),
                        vt::stamp(ms, i, "device-c"), "device-c");
}

vt::TestServer make_server() {
  return vt::TestServer({vt::test_pairing("pair-a"), vt::test_pairing("pair-c"),
                         vt::test_pairing("pair-d")});
}

// The device's record of B as it stands now, watermarks included.
asio::awaitable<OutboundPeer> stored_peer(std::shared_ptr<sync::SyncClientContext> ctx) {
  auto peers = co_await ctx->peers->read();
  co_return peers->front();
}

// How many times each of `ids` is in the device's store (its ten chats).
std::map<std::string, int> stored_counts(const Device& device) {
  std::map<std::string, int> counts;
  for (int chat = 0; chat < 10; ++chat) {
    auto events = storage::event_log_read_chat(*device.ctx->event_log, fmt::format("chat-{}", chat));
    if (!events) continue;
    for (const ChatEventWire& e : *events) counts[e.eventId]++;
  }
  return counts;
}

void BM_RelayLatency(benchmark::State& state) {
  constexpr int kEvents = 1000;
  vt::TestServer server = make_server();
  server.start();
  for (auto _ : state) {
    auto a = connect_device(server, 0, "device-a");
    auto c = connect_device(server, 1, "device-c");
    auto on_b = server.ctx->sync_events.subscribe();
    auto on_a = a->ctx->sync_events.subscribe();
    std::vector<double> direct, relayed;
    auto next = Clock::now();
    for (int i = 0; i < kEvents; ++i) {
      const ChatEventWire event = event_of_c("live", i, server.clock.wall_ms());
      const auto t0 = Clock::now();
      record_on(*c, event);
      vt::run_on(server.rt, next_notice(&on_b, "event-received"));
      direct.push_back(micros(Clock::now() - t0));
      vt::run_on(server.rt, next_notice(&on_a, "event-received"));
      relayed.push_back(micros(Clock::now() - t0));
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
    disconnect(server, *c);
    disconnect(server, *a);
    state.counters["direct_p50_us"] = percentile(direct, 0.5);
    state.counters["direct_p99_us"] = percentile(direct, 0.99);
    state.counters["relay_p50_us"] = percentile(relayed, 0.5);
    state.counters["relay_p99_us"] = percentile(relayed, 0.99);
    state.counters["p50_ratio"] = percentile(relayed, 0.5) / percentile(direct, 0.5);
    state.counters["p99_ratio"] = percentile(relayed, 0.99) / percentile(direct, 0.99);
  }
}

void BM_RelayBurst(benchmark::State& state) {
  constexpr int kEvents = 10'000;
  for (auto _ : state) {
    vt::TestServer server = make_server();
    server.start();
    auto a = connect_device(server, 0, "device-a");
    auto c = connect_device(server, 1, "device-c");
    auto on_a = a->ctx->sync_events.subscribe();
    const std::int64_t first_ms = server.clock.wall_ms();
    const vyr_bench::CpuUse before = vyr_bench::cpu_use();
    const auto t0 = Clock::now();
    for (int i = 0; i < kEvents; ++i) record_on(*c, event_of_c("burst", i, first_ms));
    for (int i = 0; i < kEvents; ++i) vt::run_on(server.rt, next_notice(&on_a, "event-received"));
    const double relay_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const double relay_cpu = vyr_bench::cpu_use().seconds - before.seconds;
    std::this_thread::sleep_for(200ms);  // whatever B would still send C
    disconnect(server, *c);
    disconnect(server, *a);
    const std::map<std::string, int> counts = stored_counts(*a);
    bool each_once = counts.size() == static_cast<std::size_t>(kEvents);
    for (const auto& [id, n] : counts) each_once = each_once && n == 1;

    // Whatever B sent C would have raised C's received watermark: B sends C nothing else.
    const bool sent_back = vt::run_on(server.rt, stored_peer(c->ctx)).lastReceivedHlc.has_value();

    // The reference: a fresh device catching up the same events from B.
    const vyr_core::HlcTimestamp last = vt::stamp(first_ms, kEvents - 1, "device-c");
    const vyr_bench::CpuUse ref_before = vyr_bench::cpu_use();
    auto d = connect_device(server, 2, "device-d");
    for (;;) {
      const OutboundPeer p = vt::run_on(server.rt, stored_peer(d->ctx));
      if (p.lastReceivedHlc && vyr_core::hlc_timestamp_compare(*p.lastReceivedHlc, last) >= 0) break;
      std::this_thread::sleep_for(1ms);
    }
    const double ref_cpu = vyr_bench::cpu_use().seconds - ref_before.seconds;
    disconnect(server, *d);

    state.counters["relay_ms"] = relay_s * 1e3;
    state.counters["relay_cpu_us_per_event"] = relay_cpu * 1e6 / kEvents;
    state.counters["catchup_cpu_us_per_event"] = ref_cpu * 1e6 / kEvents;
    state.counters["cpu_ratio"] = relay_cpu / ref_cpu;
    state.counters["each_once_on_A"] = each_once ? 1 : 0;
    state.counters["any_sent_back_to_C"] = sent_back ? 1 : 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("BM_RelayLatency", BM_RelayLatency)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_RelayBurst", BM_RelayBurst)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
