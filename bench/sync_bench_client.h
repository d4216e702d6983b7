#pragma once
// What the sync benchmarks share: a client device's context in a folder of its own, the
// peer entry that dials the test server, a client session with it started and stopped as a
// device's supervisor does, the recording of an event, percentiles, and this process's
// resident memory, descriptors and CPU time. Everything but the context and the peer entry
// runs the session on the test server's runtime and is called from outside it (the
// benchmark's thread).

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client_contexts.h"
#include "profile/peers.h"
#include "storage/eventlog.h"
#include "sync/client/client_context.h"
#include "sync/client/client_session.h"
#include "sync_test_peer.h"
#include "temp_dir.h"
#include "wall_clock.h"

namespace vyr_bench {

namespace vc = vyr_core;
namespace vt = vyr_core::testing;
using SteadyClock = std::chrono::steady_clock;

inline double micros(SteadyClock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// The value at fraction `p` of the sorted samples (0 for none).
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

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

// A device of its own in `dir`; `notices`: how many interface notices may wait for a slow
// listener.
inline std::shared_ptr<vc::sync::SyncClientContext> client_context(
    const std::filesystem::path& dir, const vc::Clock* time,
    const std::string& device_id = "client-device", std::size_t notices = 256) {
  return vt::client_context_in(dir, time, device_id, notices);
}

// The entry by which a client dials the test server at 127.0.0.1:`port` with a pairing's
// secret.
inline vc::OutboundPeer server_peer_at(unsigned short port, std::string secret_b64) {
  vc::OutboundPeer peer;
  peer.id = std::string(vt::kServerDeviceId);
  peer.label = "Desk";
  peer.host = "127.0.0.1";
  peer.port = port;
  peer.secretB64 = std::move(secret_b64);
  return peer;
}

// The entry by which a client dials `server` with its pairing `slot`.
inline vc::OutboundPeer server_peer(vt::TestServer& server, std::size_t slot = 0) {
  return server_peer_at(server.port, server.pairings()[slot].secretB64);
}

inline boost::asio::awaitable<void> set_peers(std::shared_ptr<vc::sync::SyncClientContext> ctx,
                                              std::vector<vc::OutboundPeer> peers) {
  *co_await ctx->peers->write() = std::move(peers);
}

// The device's record of its one peer as it stands now, watermarks included.
inline boost::asio::awaitable<vc::OutboundPeer> stored_peer(
    std::shared_ptr<vc::sync::SyncClientContext> ctx) {
  auto peers = co_await ctx->peers->read();
  co_return peers->front();
}

// Waits for the next `n` interface notices of `kind`, skipping others.
inline boost::asio::awaitable<void> next_notices(
    vc::runtime::BroadcastReceiver<vc::storage::SyncEvent>* events, std::string kind, int n = 1) {
  for (int i = 0; i < n; ++i) (void)co_await vt::next_sync_event(*events, kind);
}

// Stores the event and offers it to the device's sessions, as a recording does.
inline void record(vc::storage::EventLog& log, vc::runtime::BroadcastSender<vc::ChatEventWire>& bus,
                   const vc::ChatEventWire& event) {
  if (!vc::storage::event_log_append(log, event)) std::abort();
  bus.send(event);
}

// A client device in a folder of its own, and its session with the test server.
struct BenchClient {
  vt::TempDir dir;
  std::shared_ptr<vc::sync::SyncClientContext> ctx;
  vc::runtime::JoinHandle<vc::Result<>> session;
};

inline boost::asio::awaitable<void> join_session(BenchClient* client) {
  (void)co_await client->session.join();
}

// Starts the client's session from its stored record of the peer, as a device's supervisor
// does, so that each side catches up only what the other missed; returns once connected
// and the catch-up of what the server held is written.
inline void start_session(vt::TestServer& server, BenchClient& client) {
  const vc::OutboundPeer peer = vt::run_on(server.rt, stored_peer(client.ctx));
  auto events = client.ctx->sync_events.subscribe();
  client.session = server.rt.spawn(vc::sync::run_sync_client_session(client.ctx, peer));
  vt::run_on(server.rt, next_notices(&events, "peer-connected"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// A fresh device `device_id` dialling `server` by `peer`, connected (start_session).
inline std::unique_ptr<BenchClient> connect_client(vt::TestServer& server,
                                                   const vc::OutboundPeer& peer,
                                                   const std::string& device_id = "client-device",
                                                   std::size_t notices = 256) {
  auto client = std::make_unique<BenchClient>();
  client->ctx = client_context(client->dir.path(), &server.clock, device_id, notices);
  vt::run_on(server.rt, set_peers(client->ctx, {peer}));
  start_session(server, *client);
  return client;
}

// Stops the session and waits for its end, and for the server's side of it to end: the
// server refuses a second live session of one device.
inline void stop_session(vt::TestServer& server, BenchClient& client) {
  client.session.abort();
  vt::run_on(server.rt, join_session(&client));
  while (server.ctx->live_registry->contains(client.ctx->device_id))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace vyr_bench
