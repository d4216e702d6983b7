#pragma once
// What the sync benchmarks share: a client device's context in a folder of its own, the
// peer entry that dials the test server, and this process's resident memory, descriptors
// and CPU time.

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "wall_clock.h"
#include "profile/peers.h"
#include "storage/eventlog.h"
#include "sync/client/client_context.h"
#include "sync_test_peer.h"

namespace vyr_bench {

namespace vc = vyr_core;

// Resident bytes of this process now.
inline double resident_bytes() {
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// Open descriptors of this process now.
inline std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// User and system CPU seconds of the whole process so far, and its voluntary context
// switches.
struct CpuUse {
  double seconds = 0;
  double switches = 0;
};
inline CpuUse cpu_use() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {secs(u.ru_utime) + secs(u.ru_stime), static_cast<double>(u.ru_nvcsw)};
}

// `notices`: how many interface notices may wait for a slow listener.
inline std::shared_ptr<vc::sync::SyncClientContext> client_context(
    const std::filesystem::path& dir, const vc::Clock* time,
    const std::string& device_id = "client-device", std::size_t notices = 256) {
  std::filesystem::create_directories(dir / "blobs");
  return std::make_shared<vc::sync::SyncClientContext>(vc::sync::SyncClientContext{
      .device_id = device_id,
      .device_name = "Laptop",
      .peers_path = dir / "peers.json",
      .event_log = vc::storage::event_store_open(dir / "events").value(),
      .sync_events = vc::runtime::BroadcastSender<vc::storage::SyncEvent>(notices),
      .clock = std::make_shared<vc::HlcClock>(device_id, std::nullopt),
      .event_bus = vc::runtime::BroadcastSender<vc::ChatEventWire>(64),
      .blob_dir = dir / "blobs",
      .download_limit = std::make_shared<std::atomic<std::uint64_t>>(1'000'000),
      .blob_commands = vc::runtime::BroadcastSender<vc::sync::BlobCommand>(16),
      .peers = std::make_shared<vc::runtime::RwLock<std::vector<vc::OutboundPeer>>>(),
      .transport_mode = std::make_shared<vc::runtime::RwLock<vc::SyncTransportMode>>(
          vc::SyncTransportMode::localOnly),
      .pear_hub =
          std::make_shared<vc::runtime::RwLock<std::shared_ptr<vc::sync::PearConnector>>>(),
      .time = time,
      .timings = {},
  });
}

// The entry by which a client dials `server` with its pairing `slot`.
inline vc::OutboundPeer server_peer(vc::testing::TestServer& server, std::size_t slot = 0) {
  vc::OutboundPeer peer;
  peer.id = std::string(vc::testing::kServerDeviceId);
  peer.label = "Desk";
  peer.host = "127.0.0.1";
  peer.port = server.port;
  peer.secretB64 = server.pairings()[slot].secretB64;
  return peer;
}

inline boost::asio::awaitable<void> set_peers(std::shared_ptr<vc::sync::SyncClientContext> ctx,
                                              std::vector<vc::OutboundPeer> peers) {
  *co_await ctx->peers->write() = std::move(peers);
}

}  // namespace vyr_bench
