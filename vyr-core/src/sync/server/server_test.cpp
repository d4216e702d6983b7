#include "sync/server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>

#include "sync_test_peer.h"

namespace vyr_core::sync {
namespace {

using namespace vyr_core::testing;
using asio::awaitable;

awaitable<std::pair<std::string, std::optional<std::string>>> status_of(SyncServerContext& ctx) {
  std::string status = *co_await ctx.status.status->read();
  std::optional<std::string> addr = *co_await ctx.status.addr->read();
  co_return std::pair{status, addr};
}

awaitable<void> open_two_sessions(TestServer& srv, std::string secret,
                                  runtime::BroadcastReceiver<storage::SyncEvent>& events,
                                  std::vector<TestPeer>& peers) {
  auto started = co_await next_sync_event(events, "server-started");
  EXPECT_EQ(field(started, "addr"), "127.0.0.1:" + std::to_string(srv.port));
  auto [status, addr] = co_await status_of(*srv.ctx);
  EXPECT_EQ(status, "running");
  EXPECT_EQ(addr, "127.0.0.1:" + std::to_string(srv.port));
  peers.emplace_back(srv.rt.executor());
  co_await peers.back().join(srv.port, secret, "phone-1");
  peers.emplace_back(srv.rt.executor());
  co_await peers.back().connect(srv.port);  // still before its first frame
  co_await next_sync_event(events, "peer-connected");
}

awaitable<void> after_stop(TestServer& srv,
                           runtime::BroadcastReceiver<storage::SyncEvent>& events) {
  std::vector<std::string> kinds;
  while (kinds.size() < 3) {
    auto e = co_await soon(events.recv());
    kinds.push_back(field(*e, "kind"));
  }
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"peer-disconnected", "peer-disconnected", "server-stopped"}));
  auto [status, addr] = co_await status_of(*srv.ctx);
  EXPECT_EQ(status, "stopped");
  EXPECT_FALSE(addr);
}

TEST(SyncServer, ReportsRunningAndStopsEveryConnectionOnShutdown) {
  Pairing p = test_pairing("p1");
  TestServer srv({p});
  auto events = srv.ctx->sync_events.subscribe();
  srv.start();
  std::vector<TestPeer> peers;
  run_on(srv.rt, open_two_sessions(srv, p.secretB64, events, peers));
  srv.stop();
  run_on(srv.rt, after_stop(srv, events));
  EXPECT_FALSE(srv.ctx->live_registry->contains("phone-1"));
  // The port is free again.
  asio::ip::tcp::acceptor again(srv.rt.executor(), {asio::ip::make_address("127.0.0.1"), srv.port});
}

awaitable<void> bind_failure(TestServer& srv,
                             runtime::BroadcastReceiver<storage::SyncEvent>& events) {
  co_await next_sync_event(events, "server-started");
  runtime::ShutdownSignal second;
  asio::ip::tcp::endpoint taken(asio::ip::make_address("127.0.0.1"), srv.port);
  co_await run_sync_server(second.subscribe(), srv.ctx, taken);
  auto failed = co_await next_sync_event(events, "server-error");
  EXPECT_EQ(field(failed, "message"),
            "bind 127.0.0.1:" + std::to_string(srv.port) + ": Address already in use");
  auto [status, addr] = co_await status_of(*srv.ctx);
  EXPECT_EQ(status, "error");
  EXPECT_EQ(addr, "127.0.0.1:" + std::to_string(srv.port));  // kept from the first server
  // Kept for a page that loads after the event went by.
  const std::optional<std::string> cause = *co_await srv.ctx->status.error->read();
  EXPECT_EQ(cause, field(failed, "message"));
}

TEST(SyncServer, BindFailureShowsAsError) {
  TestServer srv;
  auto events = srv.ctx->sync_events.subscribe();
  srv.start();
  log::Capture cap;
  run_on(srv.rt, bind_failure(srv, events));
  EXPECT_EQ(cap.texts(kDesktopFatalLogTarget, log::Level::err),
            std::vector<std::string>{"sync server fatal: bind 127.0.0.1:" +
                                     std::to_string(srv.port) + ": Address already in use"});
}

awaitable<void> first_accept_error(const log::Capture& cap) {
  while (cap.texts(kServerLogTarget, log::Level::warn).empty()) co_await settle();
  // Spinning would log thousands of failures in this window.
  co_await expect_pending(runtime::Notify().notified(), "");
}

TEST(SyncServer, AcceptErrorPausesBeforeRetrying) {
  TestServer srv;
  srv.ctx->timings.accept_error_pause = std::chrono::hours(1);
  log::Capture cap;
  srv.start();
  ::shutdown(srv.listener_fd, SHUT_RDWR);  // every accept now fails
  run_on(srv.rt, first_accept_error(cap));
  srv.stop();  // the pause gives way to shutdown
  auto warnings = cap.texts(kServerLogTarget, log::Level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("accept error: ", 0), 0u);
}

// A handshake that never ends is cut at its limit whichever step it stalls at; one that
// reached its first frame in time is not, however long it then lives.
enum class Stall { kBeforeUpgrade, kBeforeFirstFrame, kNone };

awaitable<void> stall_then_see_the_end(TestServer& srv, Stall stall, std::string secret) {
  auto ex = srv.rt.executor();
  auto events = srv.ctx->sync_events.subscribe();
  if (stall == Stall::kBeforeUpgrade) {
    asio::ip::tcp::socket socket(ex);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), srv.port},
                                  asio::use_awaitable);
    char byte = 0;
    auto [ec, n] = co_await soon(
        socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable)));
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(n, 0u);
  } else if (stall == Stall::kBeforeFirstFrame) {
    TestPeer peer(ex);
    co_await peer.connect(srv.port);
    EXPECT_TRUE(co_await peer.ended());
  } else {
    TestPeer peer(ex);
    co_await peer.join(srv.port, secret, "phone-1", stamp(srv.clock.wall_ms()));
    asio::steady_timer past_the_limit(ex, 3 * srv.ctx->timings.handshake_timeout);
    co_await past_the_limit.async_wait(asio::use_awaitable);
    ChatEventWire e = test_event("c", "e1", stamp(srv.clock.wall_ms(), 0, "phone-1"), "phone-1");
    const WireMessage sent = event_message_of(e);
    co_await peer.send_sealed(sent);
    EXPECT_EQ((co_await peer.read_sealed_as<wire::Ack>()).upToHlc, e.hlc);
    co_await peer.close();
  }
  co_await next_sync_event(events, "peer-disconnected");
}

TEST(SyncServer, HandshakeThatDoesNotReachItsFirstFrameIsCutAtItsLimit) {
  const struct {
    const char* name;
    Stall stall;
    std::size_t timed_out;
  } cases[] = {
      {"no upgrade", Stall::kBeforeUpgrade, 1},
      {"no first frame", Stall::kBeforeFirstFrame, 1},
      {"Hello in time", Stall::kNone, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pairing p = test_pairing("p1");
    TestServer srv({p});
    srv.ctx->timings.handshake_timeout = std::chrono::milliseconds(200);
    log::Capture cap;
    const auto level_before = log::logger(kServerLogTarget).level();
    log::logger(kServerLogTarget).set_level(spdlog::level::debug);
    srv.start();
    run_on(srv.rt, stall_then_see_the_end(srv, c.stall, p.secretB64));
    log::logger(kServerLogTarget).set_level(level_before);
    const auto debug = cap.texts(kServerLogTarget, log::Level::debug);
    EXPECT_EQ(std::ranges::count_if(debug,
                                    [](const std::string& text) {
                                      return text.starts_with("connection 127.0.0.1:") &&
                                             text.ends_with(" ended: handshake timed out");
                                    }),
              static_cast<std::ptrdiff_t>(c.timed_out));
  }
}

// Lowers the process's soft descriptor limit for its life and then puts the old one back.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &before_), 0);
    rlimit lowered = before_;
    lowered.rlim_cur = std::min(soft, before_.rlim_cur);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  ~DescriptorLimit() { EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &before_), 0); }

 private:
  rlimit before_{};
};

// The descriptors open now. A new one takes the lowest free number, so under a limit of
// this many plus n, about n more can open whatever numbers the open ones have.
rlim_t descriptors_in_use() {
  const auto entries = std::filesystem::directory_iterator("/proc/self/fd");
  return static_cast<rlim_t>(std::distance(begin(entries), end(entries)));
}

// Whether the server has closed its end of the connection.
bool closed_by_server(int fd) {
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

awaitable<void> send_event_and_see_it_acked(TestPeer& peer, ChatEventWire e) {
  const WireMessage sent = event_message_of(e);
  co_await peer.send_sealed(sent);
  EXPECT_EQ((co_await peer.read_sealed_as<wire::Ack>()).upToHlc, e.hlc);
}

// A TCP connection from `from` to the server that never sends a byte.
int silent_connection(const char* from, unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &source.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source), 0)
      << from << ": " << std::strerror(errno);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0)
      << std::strerror(errno);
  return fd;
}

// Waits (at most kPatience) until the server has closed `want` of `fds`; how many it has.
std::size_t wait_closed_by_server(const std::vector<int>& fds, std::size_t want) {
  const auto patience = std::chrono::steady_clock::now() + kPatience;
  std::size_t closed = 0;
  for (;;) {
    closed = static_cast<std::size_t>(std::ranges::count_if(fds, closed_by_server));
    if (closed >= want || std::chrono::steady_clock::now() >= patience) return closed;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A flood of connections that never speak, from one address and from as many addresses as
// the cap, more than the descriptors left would hold if the server kept each: the server
// holds no more than the cap, a live session goes on storing what it sends, and a paired
// device that connects after the flood, from the flood's own address, gets in and syncs.
TEST(SyncServer, SilentConnectionsNeitherUseUpDescriptorsNorKeepAPairedDeviceOut) {
  Pairing p = test_pairing("p1");
  Pairing late = test_pairing("p2");
  TestServer srv({p, late});
  // Only being pushed out ends a silent connection here, however slow the run.
  srv.ctx->timings.handshake_timeout = std::chrono::minutes(10);
  log::Capture cap;
  srv.start();
  TestPeer peer(srv.rt.executor());
  run_on(srv.rt, peer.join(srv.port, p.secretB64, "phone-1", stamp(srv.clock.wall_ms())));
  run_on(srv.rt,
         send_event_and_see_it_acked(
             peer, test_event("c", "e1", stamp(srv.clock.wall_ms(), 0, "phone-1"), "phone-1")));

  constexpr std::size_t kFromOne = 200;
  constexpr std::size_t kSpread = kMaxConnectionsInHandshake;
  std::vector<int> from_one, spread;
  {
    // Room for the silent connections' own ends, the server's ends of those in their
    // handshake, and the sessions' files; not for a server end of every silent one.
    DescriptorLimit limit(descriptors_in_use() + kFromOne + kSpread + kMaxConnectionsInHandshake +
                          64);
    for (std::size_t i = 0; i < kFromOne; ++i)
      from_one.push_back(silent_connection("127.0.0.1", srv.port));
    // One address holds only its share: each past it pushed out the oldest of its own.
    EXPECT_EQ(wait_closed_by_server(from_one, kFromOne - kMaxHandshakesPerAddress),
              kFromOne - kMaxHandshakesPerAddress);
    for (std::size_t i = 0; i < kSpread; ++i) {
      const std::string from = "127.0.0." + std::to_string(2 + i);
      spread.push_back(silent_connection(from.c_str(), srv.port));
    }
    // At the cap the oldest of all go: the first address's last share.
    EXPECT_EQ(wait_closed_by_server(from_one, kFromOne), kFromOne);
    EXPECT_EQ(wait_closed_by_server(spread, 0), 0u);

    run_on(srv.rt,
           send_event_and_see_it_acked(
               peer, test_event("c", "e2", stamp(srv.clock.wall_ms(), 1, "phone-1"), "phone-1")));
    // It has seen e1 and e2 already: its catch-up is empty and the Ack comes first.
    TestPeer device(srv.rt.executor());
    run_on(srv.rt, device.join(srv.port, late.secretB64, "phone-2",
                               stamp(srv.clock.wall_ms(), 10, "phone-2")));
    run_on(srv.rt, send_event_and_see_it_acked(
                       device, test_event("c", "e3", stamp(srv.clock.wall_ms(), 11, "phone-2"),
                                          "phone-2")));
    EXPECT_EQ(wait_closed_by_server(spread, 1), 1u);  // room made for the device
    EXPECT_TRUE(closed_by_server(spread.front()));
    const auto stored = storage::event_log_read_chat(*srv.ctx->event_log, "c");
    ASSERT_TRUE(stored) << stored.error().render();
    ASSERT_EQ(stored->size(), 3u);
    EXPECT_EQ(stored->back().eventId, "e3");
  }
  for (int fd : from_one) ::close(fd);
  for (int fd : spread) ::close(fd);

  const auto warnings = cap.texts(kServerLogTarget, log::Level::warn);
  EXPECT_EQ(std::ranges::count_if(
                warnings, [](const std::string& text) { return text.starts_with("accept error"); }),
            0);
  EXPECT_EQ(std::ranges::count_if(warnings,
                                  [](const std::string& text) {
                                    return text.starts_with("closed connection 127.0.0.1:") &&
                                           text.find(
                                               ", the oldest still in its handshake, for "
                                               "127.0.0.1:") != std::string::npos;
                                  }),
            1);  // once a minute, and the clock stands still
}

// Two devices, each joining and closing at once, round after round; the server's side of
// each session is over once its "peer-disconnected" is out.
awaitable<void> reconnect_rounds(TestServer& srv, std::vector<Pairing> pairings, int rounds,
                                 runtime::BroadcastReceiver<storage::SyncEvent>& events) {
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t d = 0; d < pairings.size(); ++d) {
      TestPeer peer(srv.rt.executor());
      const std::string device = "phone-" + std::to_string(d);
      co_await peer.join(srv.port, pairings[d].secretB64, device, stamp(srv.clock.wall_ms()));
      co_await peer.close();
      co_await next_sync_event(events, "peer-disconnected");
    }
  }
}

// What a session holds in what outlives it (the live registry, its receivers of the event
// bus and of the blob requests) goes with it: after many sessions nothing more is held than
// before the first.
TEST(SyncServer, SessionsThatEndLeaveNothingHeldInTheSharedState) {
  std::vector<Pairing> pairings{test_pairing("p1"), test_pairing("p2")};
  TestServer srv(pairings);
  auto events = srv.ctx->sync_events.subscribe();
  srv.start();
  const std::size_t bus = srv.ctx->event_bus.receiver_count();
  const std::size_t downloads = srv.ctx->blob_download_requests.receiver_count();
  run_on(srv.rt, reconnect_rounds(srv, pairings, 50, events));
  EXPECT_FALSE(srv.ctx->live_registry->contains("phone-0"));
  EXPECT_FALSE(srv.ctx->live_registry->contains("phone-1"));
  EXPECT_EQ(srv.ctx->event_bus.receiver_count(), bus);
  EXPECT_EQ(srv.ctx->blob_download_requests.receiver_count(), downloads);
}

TEST(SyncServer, SocketAddressText) {
  EXPECT_EQ(socket_address_text({asio::ip::make_address("10.0.0.2"), 8765}), "10.0.0.2:8765");
  EXPECT_EQ(socket_address_text({asio::ip::make_address("::"), 8765}), "[::]:8765");
}

}  // namespace
}  // namespace vyr_core::sync
