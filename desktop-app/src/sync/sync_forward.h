#pragma once
// The one task that hands the sync layer's events to the page as "sync-event" messages.
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/broadcast.h"
#include "storage/sync_events.h"

namespace vyr_desktop {

// Sends one event to the page: name and JSON payload; false when it cannot be delivered.
using EmitFn = std::function<bool(std::string event, std::string payload_json)>;

// The payload of one "sync-event": the event as compact JSON, its keys in ascending order.
std::string sync_event_payload(const vyr_core::storage::SyncEvent& event);

// Emits every event of `events` in order until the channel closes. An emit that fails is
// dropped. A receiver that fell behind skips what it lost, warns with the count (target
// vyr_desktop_lib) and goes on, so the page keeps hearing of later changes.
boost::asio::awaitable<void> forward_sync_events_to_webview(
    EmitFn emit, vyr_core::runtime::BroadcastReceiver<vyr_core::storage::SyncEvent> events);

}  // namespace vyr_desktop
