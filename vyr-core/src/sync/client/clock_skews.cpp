/*
 * Keeps one merged refusal per peer id in a map that one mutex guards, so sessions can write while
 * other threads read.
 */
#include "sync/client/clock_skews.h"

namespace vyr_core::sync {

void PeerClockSkews::record(std::string_view peer_id, const ClockSkewRefusal& refusal) {
  std::lock_guard lock(mutex_);
  auto it = by_peer_.find(peer_id);
  if (it == by_peer_.end() || it->second.direction != refusal.direction) {
    by_peer_.insert_or_assign(std::string(peer_id), refusal);
    return;
  }
  ClockSkewRefusal& kept = it->second;
  // A missing skew never erases a known one: 400000 kept, then a refusal without a skew, leaves
  // 400000; 450000 would replace it.
  if (refusal.skewMs && (!kept.skewMs || *refusal.skewMs > *kept.skewMs)) {
    kept.skewMs = refusal.skewMs;
  }
  if (refusal.earliestWaiting &&
      (!kept.earliestWaiting ||
       hlc_timestamp_compare(*refusal.earliestWaiting, *kept.earliestWaiting) < 0)) {
    kept.earliestWaiting = refusal.earliestWaiting;
  }
  if (kept.peerName.empty()) kept.peerName = refusal.peerName;
}

void PeerClockSkews::clear(std::string_view peer_id) {
  std::lock_guard lock(mutex_);
  if (auto it = by_peer_.find(peer_id); it != by_peer_.end()) by_peer_.erase(it);
}

std::optional<ClockSkewRefusal> PeerClockSkews::of(std::string_view peer_id) const {
  std::lock_guard lock(mutex_);
  auto it = by_peer_.find(peer_id);
  if (it == by_peer_.end()) return std::nullopt;
  // The copy is made while the lock is held, so the caller's value can't change under a later
  // merge.
  return it->second;
}

}  // namespace vyr_core::sync
