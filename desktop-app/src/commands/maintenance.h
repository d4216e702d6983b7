#pragma once
// Keeping the chat logs in line with deletions and with each chat's retention.
#include <cstddef>
#include <cstdint>

#include "app/app_state.h"
#include "errors.h"

namespace vyr_desktop {

// Deletes, as ordinary deletions recorded on this device, the messages that have outlived
// their chat's retentionDays at `now` (ms since the epoch). Chats without retention, that
// cannot be read, or that are protected and locked are passed over, and so is a deletion
// the store refuses. The number of messages deleted; only the chat listing fails it.
vc::Result<std::size_t> sweep_chat_retention(const AppState& state, std::int64_t now);

}  // namespace vyr_desktop
