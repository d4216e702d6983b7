// Sessions that end and begin again in a tight loop, against a running daemon: two paired
// devices each connect, authenticate, stop their session at once and dial again. What the
// daemon holds should not grow with the number of sessions it has served; this prints its
// open descriptors and resident size at fixed times against the first look, as ratios.
//
//   sync_reconnect_bench <daemon pid> <port> <daemon device id> <secret A> <secret B>
//                        [seconds=300]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "client_contexts.h"
#include "runtime/runtime.h"
#include "sync/client/client_session.h"
#include "sync_test_peer.h"
#include "temp_dir.h"
#include "wall_clock.h"

namespace {

namespace vc = vyr_core;
namespace vt = vyr_core::testing;
using namespace boost::asio::experimental::awaitable_operators;

struct Figures {
  long resident_kb = 0;
  std::size_t descriptors = 0;
};

Figures figures_of(const std::string& pid) {
  Figures f;
  std::FILE* status = std::fopen(("/proc/" + pid + "/status").c_str(), "r");
  if (!status) return f;
  char line[256];
  while (std::fgets(line, sizeof line, status)) {
    if (std::sscanf(line, "VmRSS: %ld kB", &f.resident_kb) == 1) break;
  }
  std::fclose(status);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++f.descriptors;
  return f;
}

struct Device {
  std::shared_ptr<vc::sync::SyncClientContext> ctx;
  vc::OutboundPeer peer;
};

std::atomic<bool> g_stop{false};
std::atomic<std::uint64_t> g_sessions{0};
std::atomic<std::uint64_t> g_failures{0};

// Dials, waits for the server's Welcome (the connection notice), stops the session and
// dials again.
boost::asio::awaitable<void> reconnect_loop(Device* d) {
  while (!g_stop) {
    auto notices = d->ctx->sync_events.subscribe();
    auto session = vc::runtime::spawn(co_await boost::asio::this_coro::executor,
                                      vc::sync::run_sync_client_session(d->ctx, d->peer));
    auto first = co_await (session.join() || vt::next_sync_event(notices, "peer-connected"));
    if (first.index() == 0) {
      ++g_failures;
      continue;
    }
    session.abort();
    (void)co_await session.join();
    ++g_sessions;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s <pid> <port> <daemon id> <secret A> <secret B> [seconds]\n",
                 argv[0]);
    return 2;
  }
  const std::string pid = argv[1];
  const auto port = static_cast<unsigned short>(std::atoi(argv[2]));
  const int seconds = argc > 6 ? std::atoi(argv[6]) : 300;
  vt::TempDir dir;
  vc::runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  std::vector<Device> devices;
  const char* ids[] = {"6b1f0e5c-6c2d-4d8e-9a3c-1f2e3d4c5b6a",
                       "0c9d8e7f-1a2b-4c3d-8e9f-a0b1c2d3e4f5"};
  for (int i = 0; i < 2; ++i) {
    Device d;
    d.ctx = vt::client_context_in(dir.path() / ids[i], &vc::system_clock(), ids[i]);
    d.peer.id = argv[3];
    d.peer.label = "Daemon";
    d.peer.host = "127.0.0.1";
    d.peer.port = port;
    d.peer.secretB64 = argv[4 + i];
    devices.push_back(std::move(d));
  }
  std::vector<vc::runtime::JoinHandle<void>> loops;
  for (Device& d : devices) loops.push_back(rt.spawn(reconnect_loop(&d)));

  const Figures first = figures_of(pid);
  std::printf("%6s %9s %12s %12s %8s %10s\n", "s", "sessions", "descriptors", "resident MB",
              "ratio", "failures");
  const auto start = std::chrono::steady_clock::now();
  for (int at : {0, 20, 60, 120, 240, 300, 600, 900, 1200}) {
    if (at > seconds) break;
    std::this_thread::sleep_until(start + std::chrono::seconds(at));
    const Figures now = figures_of(pid);
    std::printf("%6d %9llu %12zu %12.1f %8.2f %10llu\n", at,
                static_cast<unsigned long long>(g_sessions.load()), now.descriptors,
                static_cast<double>(now.resident_kb) / 1024.0,
                static_cast<double>(now.resident_kb) / static_cast<double>(first.resident_kb),
                static_cast<unsigned long long>(g_failures.load()));
    std::fflush(stdout);
  }
  g_stop = true;
  for (auto& l : loops) (void)vt::run_on(rt, l.join());
  return 0;
}
