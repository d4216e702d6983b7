#pragma once
// What outlives one sync connection on the server side: the pairing service's process-wide
// state and the registry of live peer sessions.
//
// One SyncSharedState exists per process, built at start-up and reused by every start of
// the sync server; the server context and the interface's commands hold it (pair attempts,
// the discoverable flag). One registry exists per server context.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "runtime/locks.h"
#include "sync/session/liveness.h"
#include "sync/session/pair_attempt.h"
#include "wall_clock.h"

namespace vyr_core::sync {

inline constexpr std::size_t kMaxPairAttempts = 100;

// The phone pairing service's state; each member behind its own fair asynchronous lock,
// never two taken at once.
struct SyncSharedState {
  explicit SyncSharedState(bool discoverable_now);

  runtime::RwLock<std::deque<PairAttempt>> pair_attempts;  // oldest first, at most 100
  runtime::RwLock<bool> discoverable;
  // Arrival instants (monotonic) of each address's recent pairing requests, oldest first.
  runtime::Mutex<std::unordered_map<std::string, std::deque<Clock::MonoTime>>> pair_rate_limiter;
};

std::shared_ptr<SyncSharedState> new_sync_shared_state(bool discoverable);

class LiveConnectionGuard;

// The device ids that have a live authenticated session; at most one session per id, each
// with the probe that asks it whether its peer still answers (liveness.h). Ids compare as
// exact bytes. The mutex is held for one insertion, look-up or removal only.
class LiveConnectionRegistry {
 public:
  bool contains(std::string_view device_id) const;
  // The probe of the session holding the id; none when the id is free.
  std::shared_ptr<LiveProbe> probe_of(std::string_view device_id) const;

 private:
  friend class LiveConnectionGuard;
  friend std::optional<LiveConnectionGuard> register_live_connection(
      const std::shared_ptr<LiveConnectionRegistry>&, std::string_view, std::shared_ptr<LiveProbe>);
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<LiveProbe>> ids_;
};

// Holds one id in the registry; destroying it (the session ends) or reset() frees the id.
class LiveConnectionGuard {
 public:
  LiveConnectionGuard(LiveConnectionGuard&& o) noexcept = default;
  LiveConnectionGuard& operator=(LiveConnectionGuard&& o) noexcept;
  LiveConnectionGuard(const LiveConnectionGuard&) = delete;
  LiveConnectionGuard& operator=(const LiveConnectionGuard&) = delete;
  ~LiveConnectionGuard() { release(); }

  const std::string& device_id() const { return device_id_; }

 private:
  friend std::optional<LiveConnectionGuard> register_live_connection(
      const std::shared_ptr<LiveConnectionRegistry>&, std::string_view, std::shared_ptr<LiveProbe>);
  LiveConnectionGuard(std::string id, std::shared_ptr<LiveConnectionRegistry> r,
                      std::shared_ptr<LiveProbe> probe)
      : device_id_(std::move(id)), registry_(std::move(r)), probe_(std::move(probe)) {}
  void release() noexcept;

  std::string device_id_;
  std::shared_ptr<LiveConnectionRegistry> registry_;
  std::shared_ptr<LiveProbe> probe_;  // what the id was registered with
};

// A guard for the id, or none when another live session already holds it.
std::optional<LiveConnectionGuard> register_live_connection(
    const std::shared_ptr<LiveConnectionRegistry>& registry, std::string_view device_id,
    std::shared_ptr<LiveProbe> probe = std::make_shared<LiveProbe>());

}  // namespace vyr_core::sync
