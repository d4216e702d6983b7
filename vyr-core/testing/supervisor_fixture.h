#pragma once
// A client context over a temporary peers.json and a ManualClock, and scripted client
// sessions, for tests of the peer and discovery supervisors.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async_test.h"
#include "profile/peers.h"
#include "runtime/broadcast.h"
#include "runtime/locks.h"
#include "runtime/queue.h"
#include "runtime/signals.h"
#include "sync/client/client_context.h"
#include "sync/client/peer_supervisor.h"
#include "temp_dir.h"
#include "wall_clock.h"

namespace vyr_core::testing {

inline OutboundPeer test_outbound_peer(std::string id, std::string host = "192.168.1.20",
                                       std::uint16_t port = 8765) {
  OutboundPeer p;
  p.id = std::move(id);
  p.label = "Desk";
  p.host = std::move(host);
  p.port = port;
  p.secretB64 = "c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0cw==";
  p.createdAt = 1'600'000'000'000;
  return p;
}

// The context's world. Back-offs are shrunk to `backoff_unit` per 1 s of the real ones.
struct SupervisorWorld {
  explicit SupervisorWorld(std::vector<OutboundPeer> peers,
                           std::chrono::nanoseconds backoff_unit = std::chrono::milliseconds(1))
      : ctx(std::make_shared<sync::SyncClientContext>(sync::SyncClientContext{
            .device_id = "own-device",
            .device_name = "Own",
            .peers_path = dir / "peers.json",
            .sync_events = runtime::BroadcastSender<storage::SyncEvent>(64),
            .event_bus = runtime::BroadcastSender<ChatEventWire>(16),
            .blob_commands = runtime::BroadcastSender<sync::BlobCommand>(16),
            .peers = std::make_shared<runtime::RwLock<std::vector<OutboundPeer>>>(std::move(peers)),
            .transport_mode = std::make_shared<runtime::RwLock<SyncTransportMode>>(),
            .pear_hub = std::make_shared<runtime::RwLock<std::shared_ptr<sync::PearConnector>>>(),
        })),
        events(ctx->sync_events.subscribe()) {
    ctx->time = &clock;
    ctx->timings.peer_backoff_initial = 2 * backoff_unit;
    ctx->timings.peer_backoff_max = 30 * backoff_unit;
  }

  // The stored record of `id` (a copy), taken under the read lock.
  awaitable<std::optional<OutboundPeer>> peer(std::string id) {
    auto peers = co_await ctx->peers->read();
    for (const auto& p : *peers)
      if (p.id == id) co_return p;
    co_return std::nullopt;
  }

  TempDir dir;
  ManualClock clock;
  std::shared_ptr<sync::SyncClientContext> ctx;
  runtime::BroadcastReceiver<storage::SyncEvent> events;
};

// Client sessions that the test ends: each run hands the test the peer record it was given
// and waits for the test's verdict.
class ScriptedSessions {
 public:
  struct Attempt {
    OutboundPeer peer;
    std::shared_ptr<runtime::OneshotSender<Result<>>> verdict;
    void end(Result<> r) const { verdict->send(std::move(r)); }
  };

  ScriptedSessions() {
    auto [tx, rx] = runtime::make_queue<Attempt>(64);
    tx_ = std::make_shared<runtime::QueueSender<Attempt>>(std::move(tx));
    rx_ = std::make_shared<runtime::QueueReceiver<Attempt>>(std::move(rx));
  }

  sync::ClientSessionRunner runner() const {
    return [tx = tx_](std::shared_ptr<sync::SyncClientContext>, OutboundPeer peer) {
      return run(tx, std::move(peer));
    };
  }

  // The next session started, within kPatience.
  awaitable<Attempt> next() {
    auto got = co_await soon(rx_->recv());
    if (!got) throw std::runtime_error("sessions ended");
    co_return std::move(*got);
  }
  // Fails the test when a session starts within kQuiet.
  awaitable<void> expect_none(const char* what) { co_await expect_pending(rx_->recv(), what); }

 private:
  static awaitable<Result<>> run(std::shared_ptr<runtime::QueueSender<Attempt>> tx,
                                 OutboundPeer peer) {
    auto [verdict_tx, verdict_rx] = runtime::make_oneshot<Result<>>();
    Attempt attempt{std::move(peer),
                    std::make_shared<runtime::OneshotSender<Result<>>>(std::move(verdict_tx))};
    auto send = tx->send(std::move(attempt));
    auto sent = co_await std::move(send);
    if (!sent) co_return sent;
    auto verdict = co_await verdict_rx.receive();
    if (!verdict) co_return std::unexpected(verdict.error());
    co_return std::move(*verdict);
  }

  std::shared_ptr<runtime::QueueSender<Attempt>> tx_;
  std::shared_ptr<runtime::QueueReceiver<Attempt>> rx_;
};

}  // namespace vyr_core::testing
