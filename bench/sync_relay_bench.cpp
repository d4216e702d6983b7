// Relay through the server over loopback: the test server B, and the client devices A and C,
// each with a folder of its own, both connected to B.
//
// BM_RelayLatency (all three in this process, on B's runtime): 1,000 events at 100 a
// second, each appended on C and offered on C's bus as a recording does; for each, the
// time until B announces it stored (the direct hop C to B, the reference) and until A does
// (C to A through B). Counters: p50 and p99 of both, in microseconds, and the relay's over
// the direct's.
//
// BM_RelayBurst (B in this process, each client device a process of its own, this program
// run with --device): 10,000 events recorded on C at once (one synced append, then each
// offered on C's bus) while A is connected, until B acknowledged the last to C and A
// announced every one stored. Then the reference, a direct catch-up: a fresh device D
// catching up the same 10,000 events from B. The CPU of each process per event, user and
// system: A against D (the device that takes the events), C against B during the catch-up
// (the device that sends them), and all three processes against the catch-up's two.
// Counters: each_once_on_A (1: every event once in A's store), any_sent_back_to_C (1 if B
// sent C any event frame: C raises its received watermark for every event frame, a
// duplicate too, and acknowledges it, which raises B's acknowledged watermark of C's
// pairing; B has nothing else to send it), acks_to_C (the Ack frames C had from B).
// Run by hand: build/release/bench/sync_relay_bench

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bench_ratio.h"
#include "os/process.h"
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
using vyr_bench::BenchClient;
using vyr_bench::micros;
using vyr_bench::percentile;

constexpr std::size_t kNotices = 32'768;  // no announcement is lost to a slow listener
constexpr int kBurst = 10'000;

ChatEventWire event_of_c(const std::string& prefix, int i, std::int64_t ms) {
  return vt::test_event(fmt::format("chat-{}", i % 10), fmt::format("{}-{}", prefix, i),
                        vt::stamp(ms, i, "device-c"), "device-c");
}

vt::TestServer make_server() {
  return vt::TestServer(
      {vt::test_pairing("pair-a"), vt::test_pairing("pair-c"), vt::test_pairing("pair-d")});
}

// How many times each event is in the store (its ten chats).
std::map<std::string, int> stored_counts(storage::EventLog& log) {
  std::map<std::string, int> counts;
  for (int chat = 0; chat < 10; ++chat) {
    auto events = storage::event_log_read_chat(log, fmt::format("chat-{}", chat));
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
    auto a =
        vyr_bench::connect_client(server, vyr_bench::server_peer(server, 0), "device-a", kNotices);
    auto c =
        vyr_bench::connect_client(server, vyr_bench::server_peer(server, 1), "device-c", kNotices);
    auto on_b = server.ctx->sync_events.subscribe();
    auto on_a = a->ctx->sync_events.subscribe();
    std::vector<double> direct, relayed;
    auto next = Clock::now();
    for (int i = 0; i < kEvents; ++i) {
      const ChatEventWire event = event_of_c("live", i, server.clock.wall_ms());
      const auto t0 = Clock::now();
      vyr_bench::record(*c->ctx->event_log, c->ctx->event_bus, event);
      vt::run_on(server.rt, vyr_bench::next_notices(&on_b, "event-received"));
      direct.push_back(micros(Clock::now() - t0));
      vt::run_on(server.rt, vyr_bench::next_notices(&on_a, "event-received"));
      relayed.push_back(micros(Clock::now() - t0));
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
    vyr_bench::stop_session(server, *c);
    vyr_bench::stop_session(server, *a);
    state.counters["direct_p50_us"] = percentile(direct, 0.5);
    state.counters["direct_p99_us"] = percentile(direct, 0.99);
    state.counters["relay_p50_us"] = percentile(relayed, 0.5);
    state.counters["relay_p99_us"] = percentile(relayed, 0.99);
    state.counters["p50_ratio"] = percentile(relayed, 0.5) / percentile(direct, 0.5);
    state.counters["p99_ratio"] = percentile(relayed, 0.99) / percentile(direct, 0.99);
  }
}

// --- A client device in a process of its own ----------------------------------------------
//
// It prints one line at each step, "<step> <its CPU seconds so far>": "ready" before it
// dials, "connected" once its session is up and its first catch-up written, "done" once it
// has stored `expect` events from B (a taking device) or B has acknowledged the `record`
// events it recorded at the parent's "go" line (a sending device). Then it waits for its
// standard input to end, stops its session and prints "report <events stored> <most copies
// of one> <1 if B sent it any event frame> <Ack frames from B>".

struct DeviceArgs {
  std::string id;
  unsigned short port = 0;
  std::string secret;
  std::filesystem::path dir;
  std::int64_t first_ms = 0;
  int expect = 0;
  int record = 0;
};

void say(const char* step) {
  std::printf("%s %.6f\n", step, vyr_bench::cpu_use().seconds);
  std::fflush(stdout);
}

int run_device(const DeviceArgs& args) {
  runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  ManualClock time(args.first_ms);
  auto ctx = vyr_bench::client_context(args.dir, &time, args.id, kNotices);
  ctx->outcomes = std::make_shared<sync::SyncOutcomes>();
  const OutboundPeer peer = vyr_bench::server_peer_at(args.port, args.secret);
  vt::run_on(rt, vyr_bench::set_peers(ctx, {peer}));
  auto events = ctx->sync_events.subscribe();
  say("ready");
  auto session = rt.spawn(sync::run_sync_client_session(ctx, peer));
  try {
    vt::run_on(rt, vyr_bench::next_notices(&events, "peer-connected"));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: not connected: %s\n", args.id.c_str(), e.what());
    if (session.is_finished()) {
      auto ended = rt.block_on(session.join());
      if (ended && !*ended) std::fprintf(stderr, "%s\n", ended->error().render().c_str());
    }
    return 1;
  }
  std::this_thread::sleep_for(50ms);
  say("connected");
  if (args.record > 0) {
    std::string go;
    std::getline(std::cin, go);
    std::vector<ChatEventWire> burst;
    for (int i = 0; i < args.record; ++i) burst.push_back(event_of_c("burst", i, args.first_ms));
    if (!storage::event_log_append_all(*ctx->event_log, burst)) std::abort();
    for (const ChatEventWire& e : burst) ctx->event_bus.send(e);
    for (;;) {
      const OutboundPeer p = vt::run_on(rt, vyr_bench::stored_peer(ctx));
      if (p.lastSentHlc && hlc_timestamp_compare(*p.lastSentHlc, burst.back().hlc) >= 0) break;
      std::this_thread::sleep_for(1ms);
    }
    say("done");
  }
  if (args.expect > 0) {
    try {
      vt::run_on(rt, vyr_bench::next_notices(&events, "event-received", args.expect));
    } catch (const std::exception& e) {  // the report tells how many came
      std::fprintf(stderr, "%s: %zu of %d events stored: %s\n", args.id.c_str(),
                   stored_counts(*ctx->event_log).size(), args.expect, e.what());
    }
    say("done");
  }
  for (std::string line; std::getline(std::cin, line);) {
  }
  session.abort();
  (void)rt.block_on(session.join());
  const std::map<std::string, int> counts = stored_counts(*ctx->event_log);
  int most = 0;
  for (const auto& [id, n] : counts) most = std::max(most, n);
  const bool received = vt::run_on(rt, vyr_bench::stored_peer(ctx)).lastReceivedHlc.has_value();
  std::printf("report %zu %d %d %llu\n", counts.size(), most, received ? 1 : 0,
              static_cast<unsigned long long>(ctx->outcomes->of(peer.id).acknowledged_total));
  std::fflush(stdout);
  return 0;
}

// The parent's handle of a device process: its lines, and the end of its input.
class DeviceProcess {
 public:
  DeviceProcess(vt::TestServer& server, const DeviceArgs& args)
      : server_(server), child_(std::move(*vt::run_on(server.rt, spawn_device(args)))) {
    in_.emplace(std::move(*child_.take_stdin()));
    out_.emplace(std::move(*child_.take_stdout()));
  }

  // The CPU seconds of the next line, which must be `step`.
  double next(const std::string& step) {
    const std::vector<std::string> words = next_line();
    if (words.size() != 2 || words[0] != step) {
      std::fprintf(stderr, "device: expected %s\n", step.c_str());
      std::abort();
    }
    return std::strtod(words[1].c_str(), nullptr);
  }

  void send(std::string line) { vt::run_on(server_.rt, write(this, std::move(line))); }

  // Ends its input and returns its report's numbers once it has exited.
  std::vector<long> finish() {
    vt::run_on(server_.rt, close_input(this));
    const std::vector<std::string> words = next_line();
    if (words.size() != 5 || words[0] != "report") std::abort();
    (void)vt::run_on(server_.rt, child_.wait());
    std::vector<long> numbers;
    for (std::size_t i = 1; i < words.size(); ++i) numbers.push_back(std::atol(words[i].c_str()));
    return numbers;
  }

 private:
  // Spawned from a worker thread of the server's runtime, which outlives the child.
  static asio::awaitable<std::optional<process::Child>> spawn_device(DeviceArgs args) {
    process::Command command{
        .program = "/proc/self/exe",
        .args = {"--device", "--id=" + args.id, fmt::format("--port={}", args.port),
                 "--secret=" + args.secret, "--dir=" + args.dir.string(),
                 fmt::format("--first-ms={}", args.first_ms),
                 fmt::format("--expect={}", args.expect), fmt::format("--record={}", args.record)},
        .stderr_mode = process::Stdio::kInherit,
    };
    auto child = process::spawn(co_await asio::this_coro::executor, command);
    if (!child) throw std::runtime_error(child.error().render());
    co_return std::move(*child);
  }

  static asio::awaitable<std::string> read_line(DeviceProcess* self) {
    const std::size_t n =
        co_await asio::async_read_until(*self->out_, self->buffer_, '\n', asio::use_awaitable);
    std::string line(asio::buffers_begin(self->buffer_.data()),
                     asio::buffers_begin(self->buffer_.data()) + static_cast<std::ptrdiff_t>(n));
    self->buffer_.consume(n);
    co_return line;
  }

  static asio::awaitable<void> write(DeviceProcess* self, std::string line) {
    line += '\n';
    co_await asio::async_write(*self->in_, asio::buffer(line), asio::use_awaitable);
  }

  static asio::awaitable<void> close_input(DeviceProcess* self) {
    self->in_->close();
    co_return;
  }

  std::vector<std::string> next_line() {
    const std::string line = vt::run_on(server_.rt, read_line(this));
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < line.size()) {
      const std::size_t end = line.find_first_of(" \n", at);
      if (end > at) words.push_back(line.substr(at, end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return words;
  }

  vt::TestServer& server_;
  process::Child child_;
  std::optional<process::Pipe> in_;
  std::optional<process::Pipe> out_;
  asio::streambuf buffer_;
};

DeviceArgs device_args(vt::TestServer& server, std::size_t slot, std::string id,
                       std::filesystem::path dir) {
  return {.id = std::move(id),
          .port = server.port,
          .secret = server.pairings()[slot].secretB64,
          .dir = std::move(dir),
          .first_ms = server.clock.wall_ms()};
}

asio::awaitable<std::optional<HlcTimestamp>> acknowledged_by(vt::TestServer* server,
                                                             std::string pairing_id) {
  auto pairings = co_await server->ctx->pairings->read();
  for (const Pairing& p : *pairings)
    if (p.id == pairing_id) co_return p.lastSentToPhoneHlc;
  co_return std::nullopt;
}

void BM_RelayBurst(benchmark::State& state) {
  for (auto _ : state) {
    vt::TestServer server = make_server();
    server.start();
    vt::TempDir dirs;
    DeviceArgs a_args = device_args(server, 0, "device-a", dirs / "a");
    a_args.expect = kBurst;
    DeviceArgs c_args = device_args(server, 1, "device-c", dirs / "c");
    c_args.record = kBurst;
    DeviceProcess a(server, a_args);
    DeviceProcess c(server, c_args);
    (void)a.next("ready");
    (void)c.next("ready");
    const double a0 = a.next("connected");
    const double c0 = c.next("connected");
    const double b0 = vyr_bench::cpu_use().seconds;
    const auto t0 = Clock::now();
    c.send("go");
    const double c1 = c.next("done");
    const double a1 = a.next("done");
    const double relay_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const double b1 = vyr_bench::cpu_use().seconds;
    std::this_thread::sleep_for(200ms);  // whatever B would still send C
    const std::vector<long> a_report = a.finish();
    const std::vector<long> c_report = c.finish();
    const bool c_acked_any = vt::run_on(server.rt, acknowledged_by(&server, "pair-c")).has_value();

    // The reference: a fresh device catching up the same events from B.
    const double b2 = vyr_bench::cpu_use().seconds;
    DeviceArgs d_args = device_args(server, 2, "device-d", dirs / "d");
    d_args.expect = kBurst;
    DeviceProcess d(server, d_args);
    const double d0 = d.next("ready");
    (void)d.next("connected");
    const double d1 = d.next("done");
    const double b3 = vyr_bench::cpu_use().seconds;
    const std::vector<long> d_report = d.finish();

    const double per = 1e6 / kBurst;
    const double a_cpu = (a1 - a0) * per, c_cpu = (c1 - c0) * per, b_relay = (b1 - b0) * per;
    const double d_cpu = (d1 - d0) * per, b_catchup = (b3 - b2) * per;
    state.counters["relay_ms"] = relay_s * 1e3;
    state.counters["A_cpu_us_per_event"] = a_cpu;
    state.counters["C_cpu_us_per_event"] = c_cpu;
    state.counters["B_relay_cpu_us_per_event"] = b_relay;
    state.counters["D_catchup_cpu_us_per_event"] = d_cpu;
    state.counters["B_catchup_cpu_us_per_event"] = b_catchup;
    state.counters["A_over_D"] = a_cpu / d_cpu;
    state.counters["C_over_B_catchup"] = c_cpu / b_catchup;
    state.counters["all_ratio"] = (a_cpu + b_relay + c_cpu) / (d_cpu + b_catchup);
    state.counters["each_once_on_A"] = a_report[0] == kBurst && a_report[1] == 1 ? 1 : 0;
    state.counters["each_once_on_D"] = d_report[0] == kBurst && d_report[1] == 1 ? 1 : 0;
    state.counters["any_sent_back_to_C"] = c_report[2] == 1 || c_acked_any ? 1 : 0;
    state.counters["C_received_watermark_set"] = c_report[2];
    state.counters["C_acked_to_B"] = c_acked_any ? 1 : 0;
    state.counters["acks_to_C"] = static_cast<double>(c_report[3]);
    state.counters["stored_on_A"] = static_cast<double>(a_report[0]);
    state.counters["stored_on_D"] = static_cast<double>(d_report[0]);
  }
}

// The device's arguments, when this run is one (--device).
std::optional<DeviceArgs> device_of(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--device") != 0) return std::nullopt;
  DeviceArgs args;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (!arg.starts_with(name)) return std::nullopt;
      return arg.substr(name.size());
    };
    if (auto v = value("--id=")) args.id = *v;
    if (auto v = value("--port=")) args.port = static_cast<unsigned short>(std::stoi(*v));
    if (auto v = value("--secret=")) args.secret = *v;
    if (auto v = value("--dir=")) args.dir = *v;
    if (auto v = value("--first-ms=")) args.first_ms = std::stoll(*v);
    if (auto v = value("--expect=")) args.expect = std::stoi(*v);
    if (auto v = value("--record=")) args.record = std::stoi(*v);
  }
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto device = device_of(argc, argv)) return run_device(*device);
  vyr_bench::register_once("BM_RelayLatency", BM_RelayLatency);
  vyr_bench::register_once("BM_RelayBurst", BM_RelayBurst);
  return vyr_bench::run_with_ratios(argc, argv, {});
}
