/*
 * Supplies the client's logger and counts lost connections by peer under one mutex; a peer never
 * added counts as 0.
 */
#include "sync/client/client_context.h"

#include "log.h"

namespace vyr_core::sync {

spdlog::logger& client_log() { return log::logger(kClientLogTarget); }

void LostSessions::add(std::string_view peer_id) {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(peer_id);
  // A string is built only for a peer's first loss.
  if (it == counts_.end()) it = counts_.emplace(std::string(peer_id), 0).first;
  ++it->second;
}

std::uint64_t LostSessions::of(std::string_view peer_id) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(peer_id);
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace vyr_core::sync
