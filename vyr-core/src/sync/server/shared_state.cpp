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

std::optional<LiveConnectionGuard> register_live_connection(
    const std::shared_ptr<LiveConnectionRegistry>& registry, std::string_view device_id) {
  std::lock_guard lock(registry->mutex_);
  if (!registry->ids_.emplace(device_id).second) return std::nullopt;
  return LiveConnectionGuard(std::string(device_id), registry);
}

LiveConnectionGuard& LiveConnectionGuard::operator=(LiveConnectionGuard&& o) noexcept {
  if (this != &o) {
    release();
    device_id_ = std::move(o.device_id_);
    registry_ = std::move(o.registry_);
  }
  return *this;
}

void LiveConnectionGuard::release() noexcept {
  if (!registry_) return;
  {
    std::lock_guard lock(registry_->mutex_);
    registry_->ids_.erase(device_id_);
  }
  registry_.reset();
}

}  // namespace vyr_core::sync
