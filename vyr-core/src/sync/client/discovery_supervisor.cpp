/*
 * Runs a loop that first matches the running per-peer tasks to the enabled entries of the shared
 * peer list, then sleeps until shutdown, a change signal or a browse event. A resolved service is
 * reduced to an id, host and port, looked up in the list, and ends in a wake of that peer's task,
 * a new candidate in the endpoint cache, or nothing. The map of running tasks is touched by this
 * one coroutine and has no lock, while the peer list and the cache are shared with other tasks and
 * are locked for short scopes. Teardown aborts the tasks before it releases the responder.
 */
#include "sync/client/discovery_supervisor.h"

#include <algorithm>
#include <map>
#include <optional>

#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>

#include "log.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "sync/client/client_session.h"
#include "text/utf8.h"

namespace vyr_core::sync {
namespace {

namespace asio = boost::asio;
using BrowseQueue = runtime::QueueReceiver<MdnsBrowseEvent>;

constexpr std::int64_t kDiscoveredWriteIntervalMs = 60'000;

// One running peer task. The snapshot is the entry as it was when the task started, and reconcile
// compares later versions with it; wake is shared with the task, which waits on it between
// attempts.
struct SupervisedPeer {
  OutboundPeer snapshot;
  runtime::JoinHandle<void> task;
  std::shared_ptr<runtime::Notify> wake;
};

// Decides whether a running task may stay. Other fields are left out because they change in normal
// use: note_discovered writes lastDiscoveredAt, for one, and comparing it would restart the task
// after a sighting.
bool same_endpoint_and_secret(const OutboundPeer& a, const OutboundPeer& b) {
  return a.id == b.id && a.host == b.host && a.port == b.port && a.secretB64 == b.secretB64;
}

// A usable sighting of a device: its id, and the host and port it was heard at.
struct Sighting {
  std::string device_id;
  std::string host;
  std::uint16_t port;
};

std::optional<Sighting> sighting_of(const MdnsServiceResolved& service, std::string_view own_id) {
  auto device_id = mdns_txt_text(service, "deviceId");
  // This device's own id is dropped here too, so its own announcement can't be taken for a peer.
  if (!device_id || device_id->empty() || *device_id == own_id) return std::nullopt;
  if (service.port == 0) return std::nullopt;
  auto v4 = std::find_if(service.addresses.begin(), service.addresses.end(),
                         [](const auto& a) { return a.is_v4(); });
  if (v4 == service.addresses.end()) v4 = service.addresses.begin();
  if (v4 == service.addresses.end()) return std::nullopt;
  // Rebuilding an IPv6 address from its bytes drops the scope id, so fe80::1%eth0 becomes fe80::1
  // and the text is the same whichever interface heard it.
  std::string host =
      v4->is_v6() ? asio::ip::make_address_v6(v4->to_v6().to_bytes()).to_string() : v4->to_string();
  return Sighting{std::move(*device_id), std::move(host), service.port};
}

class DiscoverySupervisor {
 public:
  DiscoverySupervisor(std::shared_ptr<SyncClientContext> ctx, DiscoveryDeps deps)
      : ctx_(std::move(ctx)), deps_(std::move(deps)) {
    if (!deps_.run_session) deps_.run_session = run_sync_client_session;
    if (!deps_.endpoint_cache)
      deps_.endpoint_cache = std::make_shared<runtime::Mutex<MdnsEndpointCache>>();
  }
  DiscoverySupervisor(const DiscoverySupervisor&) = delete;
  // Also when the task itself is aborted: no peer supervisor outlives its owner.
  ~DiscoverySupervisor() {
    abort_all();
    if (responder_) {
      // The responder's thread posts its last browse event to this task's executor: it must
      // be gone before the runtime can be. A browse-only responder ends within milliseconds.
      responder_->release();
      (void)responder_->wait_ended(std::chrono::seconds(2));
    }
  }

  asio::awaitable<void> run(std::shared_ptr<runtime::Notify> peers_changed,
                            runtime::Shutdown shutdown) {
    auto ex = co_await asio::this_coro::executor;
    // Browsing starts once for the whole run; a responder or browse that fails here is not tried
    // again.
    std::optional<BrowseQueue> browse = start_browsing(ex);
    for (;;) {
      co_await reconcile();
      if (browse) {
        // The index of the result follows the order of the arguments: 0 is shutdown, 1 a changed
        // peer list, 2 a browse event. Index 1 needs no branch, as the next pass reconciles
        // anyway.
        auto woke = co_await runtime::select(shutdown.wait(asio::deferred),
                                             peers_changed->notified(asio::deferred),
                                             browse->recv(asio::deferred));
        if (woke.index() == 0) break;
        if (woke.index() == 2) {
          auto& event = std::get<2>(woke);
          // A closed queue yields an empty event and is handled like an announced end: with the
          // queue gone, later passes wait on the other two signals alone.
          if (!event || std::holds_alternative<MdnsBrowseEnded>(*event)) {
            browse.reset();
          } else if (auto* resolved = std::get_if<MdnsServiceResolved>(&*event)) {
            co_await on_resolved(*resolved);
          }
        }
      } else {
        auto woke = co_await runtime::select(shutdown.wait(asio::deferred),
                                             peers_changed->notified(asio::deferred));
        if (woke.index() == 0) break;
      }
    }
    abort_all();
    client_log().info("peer supervisor stopped");
  }

 private:
  std::optional<BrowseQueue> start_browsing(asio::any_io_executor ex) {
    auto responder = deps_.make_responder();
    if (!responder) return std::nullopt;
    responder_ = std::move(*responder);
    auto events = responder_->browse(std::string(kSyncServiceType), std::move(ex));
    // A responder whose browse failed stays in responder_, so the destructor still releases it.
    if (!events) return std::nullopt;
    return std::move(*events);
  }

  asio::awaitable<void> reconcile() {
    // The enabled entries are copied so that the read lock is gone before tasks are aborted and
    // started; those tasks use the same list.
    std::vector<OutboundPeer> enabled;
    {
      auto peers = co_await ctx_->peers->read();
      for (const auto& p : *peers)
        if (!p.disabled) enabled.push_back(p);
    }
    for (auto it = running_.begin(); it != running_.end();) {
      // The search covers the whole list, so with a repeated id the running task stays as long as
      // the entry it was started from is enabled and unchanged.
      const bool current = std::any_of(enabled.begin(), enabled.end(), [&](const auto& p) {
        return same_endpoint_and_secret(p, it->second.snapshot);
      });
      if (current) {
        ++it;
        continue;
      }
      // Erasing the entry is what lets the second loop start a replacement in the same pass, since
      // that loop skips ids still in the map.
      it->second.task.abort();
      it = running_.erase(it);
    }
    auto ex = co_await asio::this_coro::executor;
    for (auto& peer : enabled) {
      if (running_.contains(peer.id)) continue;
      auto wake = std::make_shared<runtime::Notify>();
      auto task = runtime::spawn(ex, run_peer_supervisor_loop(ctx_, wake, deps_.endpoint_cache,
                                                              peer.id, deps_.run_session));
      // The key is copied beforehand because peer is moved into the value within the call below.
      std::string id = peer.id;
      running_.emplace(std::move(id), SupervisedPeer{std::move(peer), std::move(task), wake});
    }
  }

  asio::awaitable<void> on_resolved(const MdnsServiceResolved& service) {
    auto seen = sighting_of(service, ctx_->device_id);
    if (!seen) co_return;
    // The endpoint is copied out and the read lock dropped, because note_discovered takes the
    // write lock of the same list and would otherwise wait for this coroutine's own lock.
    std::string trusted_host;
    std::uint16_t trusted_port = 0;
    {
      auto peers = co_await ctx_->peers->read();
      auto it = std::find_if(peers->begin(), peers->end(),
                             [&](const auto& p) { return p.id == seen->device_id; });
      if (it == peers->end()) co_return;
      trusted_host = it->host;
      trusted_port = it->port;
    }
    // Comes before the wakes, so a session started by this sighting finds lastDiscoveredAt already
    // updated. A disabled peer is noted as well; its wake then finds no task.
    co_await note_discovered(seen->device_id);
    if (seen->host == trusted_host && seen->port == trusted_port) {
      wake(seen->device_id);
      co_return;
    }
    bool stored;
    {
      auto cache = co_await deps_.endpoint_cache->lock();
      // A false result means the cache took no new endpoint, and the peer's task is left asleep:
      // repeated announcements must not cut its backoff short.
      stored = mdns_endpoint_cache_record(*cache, seen->device_id, seen->host, seen->port,
                                          ctx_->time->mono());
    }
    if (stored) {
      client_log().info(
          "mDNS endpoint recorded as untrusted candidate device_id={} trusted_host={} "
          "candidate_host={} port={}",
          seen->device_id, trusted_host, seen->host, seen->port);
      wake(seen->device_id);
    } else {
      client_log().debug(
          "ignored duplicate or rapidly flapping mDNS endpoint device_id={} candidate_host={} "
          "port={}",
          seen->device_id, seen->host, seen->port);
    }
  }

  asio::awaitable<void> note_discovered(const std::string& device_id) {
    const std::int64_t now = ctx_->time->wall_ms();
    auto peers = co_await ctx_->peers->write();
    // Searched again because the list was unlocked since on_resolved looked, and the entry may
    // have been deleted.
    auto it = std::find_if(peers->begin(), peers->end(),
                           [&](const auto& p) { return p.id == device_id; });
    if (it == peers->end()) co_return;
    // With a write at t, a sighting at t + 59,999 ms is skipped and one at t + 60,000 ms is
    // written. A peer without a time is written at once.
    if (it->lastDiscoveredAt && now - *it->lastDiscoveredAt < kDiscoveredWriteIntervalMs) co_return;
    it->lastDiscoveredAt = now;
    (void)save_peer_file(ctx_->peers_path, *peers);
  }

  void wake(const std::string& device_id) {
    // An id without a running task is passed over, which is the normal case for a disabled peer.
    auto it = running_.find(device_id);
    if (it != running_.end()) it->second.wake->notify_one();
  }

  // Runs at the end of run and again in the destructor; the second call finds an empty map and
  // does nothing.
  void abort_all() {
    for (auto& [id, peer] : running_) peer.task.abort();
    running_.clear();
  }

  std::shared_ptr<SyncClientContext> ctx_;
  DiscoveryDeps deps_;
  std::shared_ptr<MdnsResponder> responder_;
  // Keyed by peer id, at most one task for each. Erasing an entry doesn't stop its task, so abort
  // must come first.
  std::map<std::string, SupervisedPeer> running_;
};

}  // namespace

// Text that isn't valid UTF-8 is reported like a missing key, so callers can log or compare what
// they get without checking it again.
std::optional<std::string> mdns_txt_text(const MdnsServiceResolved& service, std::string_view key) {
  auto it = service.txt.find(std::string(key));
  if (it == service.txt.end() || !utf8_is_valid(it->second)) return std::nullopt;
  return it->second;
}

asio::awaitable<void> run_discovery_supervisor(std::shared_ptr<SyncClientContext> ctx,
                                               std::shared_ptr<runtime::Notify> peers_changed,
                                               runtime::Shutdown shutdown, DiscoveryDeps deps) {
  // The supervisor lives in the coroutine's frame, so destroying a suspended frame also runs its
  // destructor and stops the peer tasks.
  DiscoverySupervisor supervisor(std::move(ctx), std::move(deps));
  co_await supervisor.run(std::move(peers_changed), std::move(shutdown));
}

asio::awaitable<void> run_mdns_peer_supervisor(std::shared_ptr<SyncClientContext> ctx,
                                               std::shared_ptr<runtime::Notify> peers_changed,
                                               runtime::Shutdown shutdown) {
  return run_discovery_supervisor(std::move(ctx), std::move(peers_changed), std::move(shutdown),
                                  DiscoveryDeps{});
}

asio::awaitable<void> run_server_peer_discovery(std::shared_ptr<SyncClientContext> ctx,
                                                std::shared_ptr<runtime::Notify> peers_changed) {
  // Kept for the whole run and never triggered: the daemon's discovery ends with the process.
  runtime::ShutdownSignal never;
  runtime::Shutdown shutdown = never.subscribe();
  DiscoveryDeps deps;
  auto supervisor = run_discovery_supervisor(std::move(ctx), std::move(peers_changed),
                                             std::move(shutdown), std::move(deps));
  co_await std::move(supervisor);
}

}  // namespace vyr_core::sync
