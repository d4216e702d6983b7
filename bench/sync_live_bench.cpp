// Live sync over loopback, both sides in one process on the test server's runtime.
//
// BM_LiveEventLatency: 1,000 events, one at a time, each appended to the server's store and
// offered on its bus, timed until the client announces it stored ("event-received", after
// its sync), read on the runtime that announces it. The counters give p50 and p99 in
// microseconds and their ratios to the reference measured in the same run: the median of
// one WebSocket round trip over loopback plus twice the median of one fdatasync of a
// 400-byte append in the same folder (the recording's sync, then the receiver's).
//
// `--long-session=SECONDS` runs, in place of the benchmarks, a live session for that long
// (600 for the ten minutes) at 100 events a second with a reconnect every 30 s, printing
// every 10 s this process's resident memory and open descriptors, then the largest
// departure from their values at the first minute. The client keeps its folder across
// reconnects, as a device does, and so catches up only what it missed; with
// `--fresh-client` each reconnect is a new device that catches up the whole store. A
// program to run by hand, not a test. `--threads=N` sets the runtime's worker threads,
// both sides sharing them (default 2).
// Run by hand: build/release/bench/sync_live_bench

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "bench_ratio.h"
#include "storage/eventlog.h"
#include "sync/client/client_session.h"
#include "sync/session/inbound_frames.h"
#include "sync_bench_client.h"
#include "sync_test_peer.h"
#include "temp_dir.h"

namespace {

using namespace vyr_core;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
namespace vt = vyr_core::testing;
using vyr_bench::connect_client;
using vyr_bench::micros;
using vyr_bench::percentile;
using vyr_bench::start_session;
using vyr_bench::stop_session;

unsigned g_threads = 2;  // the runtime's worker threads, both sides sharing it
bool g_fresh_client = false;

vt::TestServer make_server() {
  return vt::TestServer({vt::test_pairing("pair-1")}, false,
                        {.worker_threads = g_threads, .blocking_threads = 2});
}

// Event `i` of the live run: a short message in one of ten chats, stamped now.
ChatEventWire live_event(int i, std::int64_t ms) {
  return vt::test_event(fmt::format("chat-{}", i % 10), fmt::format("live-{}", i),
                        vt::stamp(ms, i, std::string(vt::kServerDeviceId)),
                        std::string(vt::kServerDeviceId));
}

// One WebSocket server that echoes every message, and a client that times round trips.
asio::awaitable<void> echo_one(asio::ip::tcp::acceptor* acceptor) {
  auto socket = co_await acceptor->async_accept(asio::use_awaitable);
  sync::WebSocket ws(std::move(socket));
  co_await ws.async_accept(asio::use_awaitable);
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ws.text(true);
    (void)co_await ws.async_write(asio::buffer(buffer.data(), n),
                                  asio::as_tuple(asio::use_awaitable));
    buffer.consume(n);
  }
}

asio::awaitable<std::vector<double>> round_trips(unsigned short port, int n) {
  auto ex = co_await asio::this_coro::executor;
  sync::WebSocket ws(ex);
  co_await beast::get_lowest_layer(ws).async_connect({asio::ip::make_address("127.0.0.1"), port},
                                                     asio::use_awaitable);
  beast::get_lowest_layer(ws).socket().set_option(asio::ip::tcp::no_delay(true));
  co_await ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
  const std::string message(600, 'e');  // about a sealed Event frame
  beast::flat_buffer buffer;
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    ws.text(true);
    co_await ws.async_write(asio::buffer(message), asio::use_awaitable);
    co_await ws.async_read(buffer, asio::use_awaitable);
    out.push_back(micros(Clock::now() - t0));
    buffer.consume(buffer.size());
  }
  co_await ws.async_close(beast::websocket::close_code::normal, asio::use_awaitable);
  co_return out;
}

std::vector<double> fdatasync_times(const std::filesystem::path& dir, int n) {
  const int fd = ::open((dir / "sync-probe").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  const std::string line(399, 's');
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    if (::write(fd, line.data(), line.size()) < 0 || ::fdatasync(fd) != 0) std::abort();
    out.push_back(micros(Clock::now() - t0));
  }
  ::close(fd);
  return out;
}

// When the device announced its next stored event, read on the runtime that announced it.
asio::awaitable<Clock::time_point> noticed_at(
    runtime::BroadcastReceiver<storage::SyncEvent>* received) {
  co_await vyr_bench::next_notices(received, "event-received");
  co_return Clock::now();
}

void BM_LiveEventLatency(benchmark::State& state) {
  constexpr int kEvents = 1000;
  vt::TestServer server = make_server();
  server.start();
  const OutboundPeer peer = vyr_bench::server_peer(server);
  for (auto _ : state) {
    auto client = connect_client(server, peer);
    auto received = client->ctx->sync_events.subscribe();
    std::vector<double> latency;
    for (int i = 0; i < kEvents; ++i) {
      const ChatEventWire event = live_event(i, server.clock.wall_ms());
      const auto t0 = Clock::now();
      vyr_bench::record(*server.ctx->event_log, server.ctx->event_bus, event);
      // Read where the notice is heard, not after this thread has been woken for it.
      const Clock::time_point stored = vt::run_on(server.rt, noticed_at(&received));
      latency.push_back(micros(stored - t0));
    }
    stop_session(server, *client);
    client.reset();

    asio::ip::tcp::acceptor acceptor(server.rt.executor(),
                                     {asio::ip::make_address("127.0.0.1"), 0});
    auto echo = server.rt.spawn(echo_one(&acceptor));
    const auto rtt = vt::run_on(server.rt, round_trips(acceptor.local_endpoint().port(), 1000));
    echo.abort();
    const auto sync = fdatasync_times(server.dir.path(), 200);
    // Durability takes two syncs in series: the recording's, then the receiver's append.
    const double reference = percentile(rtt, 0.5) + 2 * percentile(sync, 0.5);
    state.counters["p50_us"] = percentile(latency, 0.5);
    state.counters["p99_us"] = percentile(latency, 0.99);
    state.counters["rtt_p50_us"] = percentile(rtt, 0.5);
    state.counters["fdatasync_p50_us"] = percentile(sync, 0.5);
    state.counters["p50_ratio"] = percentile(latency, 0.5) / reference;
    state.counters["p99_ratio"] = percentile(latency, 0.99) / reference;
  }
}

// The long session: see the file's head.
int run_long_session(int seconds) {
  vt::TestServer server = make_server();
  server.start();
  const OutboundPeer peer = vyr_bench::server_peer(server);
  auto client = connect_client(server, peer);
  const auto start = Clock::now();
  auto next_event = start;
  auto next_reconnect = start + 30s;
  // Samples fall between reconnects (every 30 s): one taken during a reconnect counts both
  // sessions' sockets.
  auto next_sample = start + 5s;
  double rss_at_minute = 0, fds_at_minute = 0, worst_rss = 0, worst_fds = 0;
  for (int i = 0; Clock::now() - start < std::chrono::seconds(seconds); ++i) {
    vyr_bench::record(*server.ctx->event_log, server.ctx->event_bus,
                      live_event(i, server.clock.wall_ms()));
    next_event += 10ms;
    const auto now = Clock::now();
    if (now >= next_reconnect) {
      if (g_fresh_client) {
        stop_session(server, *client);
        client = connect_client(server, peer);
      } else {
        stop_session(server, *client);
        start_session(server, *client);
      }
      next_reconnect += 30s;
    }
    if (now >= next_sample) {
      const double rss = vyr_bench::resident_bytes() / 1e6;
      const double fds = static_cast<double>(vyr_bench::open_descriptors());
      const double at = std::chrono::duration<double>(now - start).count();
      std::printf("t=%4.0fs events=%d rss_MB=%.1f fds=%.0f\n", at, i + 1, rss, fds);
      std::fflush(stdout);
      if (at >= 60 && rss_at_minute == 0) rss_at_minute = rss, fds_at_minute = fds;
      if (rss_at_minute > 0) {
        worst_rss = std::max(worst_rss, std::abs(rss - rss_at_minute) / rss_at_minute);
        worst_fds = std::max(worst_fds, std::abs(fds - fds_at_minute) / fds_at_minute);
      }
      next_sample += 10s;
    }
    std::this_thread::sleep_until(next_event);
  }
  stop_session(server, *client);
  std::printf("after the first minute: rss within %.1f%%, descriptors within %.1f%%\n",
              worst_rss * 100, worst_fds * 100);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int long_session = 0;
  vyr_bench::take_own_options(argc, argv, [&](const char* arg) {
    if (const auto sessions = vyr_bench::int_option(arg, "--long-session=")) {
      long_session = std::max(1, *sessions);
    } else if (const auto threads = vyr_bench::int_option(arg, "--threads=")) {
      g_threads = static_cast<unsigned>(std::max(1, *threads));
    } else if (std::strcmp(arg, "--fresh-client") == 0) {
      g_fresh_client = true;
    } else {
      return false;
    }
    return true;
  });
  if (long_session > 0) return run_long_session(long_session);
  vyr_bench::register_once("BM_LiveEventLatency", BM_LiveEventLatency);
  return vyr_bench::run_with_ratios(argc, argv, {});
}
