// What a flood of silent connections costs a paired device. BM_PairedDeviceUnderFlood: with
// 200 connections that never speak from the device's own address (127.0.0.1) and 64 from as
// many others (127.0.0.2 ...) held open against the server, a paired device connects, is
// welcomed, sends one event and has it acknowledged; an attempt the server closes is retried
// after 100 ms, as soon as a device's client would at its quickest. The flood is renewed
// before each iteration and its time left out. Reference, in the same run:
// BM_PairedDeviceQuiet, the same device with no flood. Both on the test server in process,
// over loopback. Run by hand: build/release/bench/handshake_flood_bench

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench_ratio.h"
#include "sync_test_peer.h"

namespace {

using namespace vyr_core;
namespace asio = boost::asio;
namespace vt = vyr_core::testing;
using Clock = std::chrono::steady_clock;

constexpr int kFromOne = 200;
constexpr int kSpread = 64;

int silent_connection(const std::string& from, unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
    std::abort();
  return fd;
}

bool closed_by_server(int fd) {
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Silent connections held open; renewed whole, and the server's answer to the new ones
// awaited: 200 of the 264 are closed at once whatever rule the server keeps.
class Flood {
 public:
  void renew(unsigned short port) {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    for (int i = 0; i < kFromOne; ++i) fds_.push_back(silent_connection("127.0.0.1", port));
    for (int i = 0; i < kSpread; ++i)
      fds_.push_back(silent_connection(fmt::format("127.0.0.{}", 2 + i), port));
    while (std::ranges::count_if(fds_, closed_by_server) < kFromOne)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Flood() {
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
};

// The device's way in: tries until welcomed, then one event and its acknowledgement.
asio::awaitable<void> join_and_sync(vt::TestServer* srv, std::string secret, int n) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    vt::TestPeer peer(ex);
    bool welcomed = false;
    try {
      co_await peer.join(srv->port, secret, "phone-1", vt::stamp(srv->clock.wall_ms()));
      welcomed = true;
    } catch (const std::exception&) {
    }
    if (welcomed) {
      const ChatEventWire e = vt::test_event(
          "c", fmt::format("e{}", n), vt::stamp(srv->clock.wall_ms(), n, "phone-1"), "phone-1");
      co_await peer.send_sealed(vt::event_message_of(e));
      (void)co_await peer.read_sealed_as<sync::wire::Ack>();
      co_await peer.close();
      co_return;
    }
    asio::steady_timer pause(ex, std::chrono::milliseconds(100));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

void run_device(benchmark::State& state, bool flooded) {
  const Pairing p = vt::test_pairing("pair-1");
  vt::TestServer srv({p});
  srv.start();
  Flood flood;
  int n = 0;
  for (auto _ : state) {
    if (flooded) flood.renew(srv.port);
    const auto start = Clock::now();
    vt::run_on(srv.rt, join_and_sync(&srv, p.secretB64, n++));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

void BM_PairedDeviceQuiet(benchmark::State& state) { run_device(state, false); }
BENCHMARK(BM_PairedDeviceQuiet)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

void BM_PairedDeviceUnderFlood(benchmark::State& state) { run_device(state, true); }
BENCHMARK(BM_PairedDeviceUnderFlood)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  return vyr_bench::run_with_ratios(argc, argv,
                                    {{"BM_PairedDeviceUnderFlood/iterations:5/manual_time",
                                      "BM_PairedDeviceQuiet/iterations:5/manual_time"}});
}
