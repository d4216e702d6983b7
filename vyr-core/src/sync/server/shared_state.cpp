/*
 * Tracks which device ids have a live session by pairing each registry entry with a move-only
 * guard. Registering inserts the id and its probe and returns the guard; destroying or overwriting
 * the guard takes the entry out again.
 */
#include "sync/server/shared_state.h"

namespace vyr_core::sync {

SyncSharedState::SyncSharedState(bool discoverable_now) : discoverable(discoverable_now) {}

std::shared_ptr<SyncSharedState> new_sync_shared_state(bool discoverable) {
  return std::make_shared<SyncSharedState>(discoverable);
}

bool LiveConnectionRegistry::contains(std::string_view device_id) const {
  std::lock_guard lock(mutex_);
  return ids_.contains(std::string(device_id));
}

std::shared_ptr<LiveProbe> LiveConnectionRegistry::probe_of(std::string_view device_id) const {
  std::lock_guard lock(mutex_);
  auto it = ids_.find(std::string(device_id));
  return it == ids_.end() ? nullptr : it->second;
}

std::optional<LiveConnectionGuard> register_live_connection(
    const std::shared_ptr<LiveConnectionRegistry>& registry, std::string_view device_id,
    std::shared_ptr<LiveProbe> probe) {
  std::lock_guard lock(registry->mutex_);
  // One emplace both checks and claims the id under the lock, so two sessions cannot both win it;
  // a duplicate leaves the first entry and its probe untouched.
  if (!registry->ids_.emplace(device_id, probe).second) return std::nullopt;
  return LiveConnectionGuard(std::string(device_id), registry, std::move(probe));
}

LiveConnectionGuard& LiveConnectionGuard::operator=(LiveConnectionGuard&& o) noexcept {
  if (this != &o) {
    // Frees the id held so far; otherwise overwriting registry_ would leave it registered for
    // good.
    release();
    device_id_ = std::move(o.device_id_);
    registry_ = std::move(o.registry_);
    probe_ = std::move(o.probe_);
  }
  return *this;
}

// Only the entry this guard made: the id may have passed to another session since.
void LiveConnectionGuard::release() noexcept {
  // Null after a move or an earlier release, so a second call does nothing.
  if (!registry_) return;
  {
    // The inner scope unlocks before registry_.reset(), which may destroy the registry and this
    // mutex with it.
    std::lock_guard lock(registry_->mutex_);
    auto it = registry_->ids_.find(device_id_);
    if (it != registry_->ids_.end() && it->second == probe_) registry_->ids_.erase(it);
  }
  registry_.reset();
}

}  // namespace vyr_core::sync
