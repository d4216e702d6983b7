/*
 * Drains a broadcast receiver into the page's emit callback, with one coroutine looping over the
 * channel and a helper turning each event into JSON.
 */
#include "sync/sync_forward.h"

#include "json/write.h"
#include "log.h"

namespace vyr_desktop {

std::string sync_event_payload(const vyr_core::storage::SyncEvent& event) {
  std::string out;
  vyr_core::json::write_json(event, out);
  return out;
}

boost::asio::awaitable<void> forward_sync_events_to_webview(
    EmitFn emit, vyr_core::runtime::BroadcastReceiver<vyr_core::storage::SyncEvent> events) {
  using vyr_core::runtime::RecvError;
  for (;;) {
    auto next = co_await events.recv();
    if (!next) {
      // Only a closed channel ends the loop; the other receive error, falling behind, is logged
      // and reading resumes with what the channel still holds.
      if (next.error().kind == RecvError::Kind::closed) co_return;
      vyr_core::log::logger("vyr_desktop_lib")
          .warn("sync events fell behind; {} lost before reaching the interface",
                next.error().missed);
      continue;
    }
    std::string payload = sync_event_payload(*next);
    (void)emit("sync-event", std::move(payload));
  }
}

}  // namespace vyr_desktop
