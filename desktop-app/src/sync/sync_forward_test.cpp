/*
 * Checks the exact JSON bytes of several event kinds, then runs the forwarder on a real runtime
 * against a channel that has overflowed. The second test collects payloads through a failing emit
 * callback, closes the channel and compares what arrived with the logged warning. The collected
 * list is shared between the runtime's task and the test body, so both take its mutex.
 */
#include "sync/sync_forward.h"

#include <gtest/gtest.h>

#include "storage/sync_events.h"

#include "log.h"
#include "runtime/runtime.h"
#include "runtime/time.h"

namespace vyr_desktop {
namespace {

namespace rt = vyr_core::runtime;
using vyr_core::json::Value;
using namespace vyr_core::sync;
using namespace vyr_core::storage;

TEST(SyncEventPayload, KeysComeOutInAscendingOrderWithNullsAndIntegers) {
  struct Case {
    SyncEvent event;
    std::string bytes;
  };
  // The expected strings are compared byte for byte, so key order counts, an absent optional must
  // appear as null and a zero count must still be written as 0.
  const std::vector<Case> cases = {
      {sync_event_peer_connected("p", std::nullopt, std::nullopt),
       R"({"kind":"peer-connected","pairingId":null,"peer":"p","phoneId":null})"},
      {sync_event_server_stopped(), R"({"kind":"server-stopped"})"},
      {sync_event_blob_progress("h", 0, 0),
       R"({"hash":"h","kind":"blob-progress","received":0,"total":0})"},
      {sync_event_event_received("c", "e"),
       R"({"chatId":"c","eventId":"e","kind":"event-received"})"},
      {sync_event_pair_requested("s", "p", "i", "n", "123456"),
       R"({"kind":"pair-requested","peer":"p","phoneId":"i","phoneName":"n","safetyCode":"123456","sessionId":"s"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(sync_event_payload(c.event), c.bytes);
}

struct Collected {
  std::mutex mutex;
  std::vector<std::string> payloads;
};

// Wraps the real forwarder with a collecting emit. The callback shares ownership of the list, so
// the list lives as long as the task that may still append to it.
boost::asio::awaitable<void> forward(std::shared_ptr<Collected> into,
                                     rt::BroadcastReceiver<SyncEvent> events) {
  EmitFn emit = [into](std::string event, std::string payload) {
    EXPECT_EQ(event, "sync-event");
    std::lock_guard lock(into->mutex);
    into->payloads.push_back(std::move(payload));
    return false;  // a failed emit must not stop the forwarder
  };
  co_await forward_sync_events_to_webview(std::move(emit), std::move(events));
}

TEST(Forwarder, SkipsWhatALaggingReceiverLostWarnsAndGoesOnUntilClosed) {
  vyr_core::log::Capture cap;
  rt::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  auto into = std::make_shared<Collected>();
  std::optional<rt::BroadcastSender<SyncEvent>> sender(std::in_place, 4);
  // Subscribing comes before the sends, so the receiver counts all ten events and can report the
  // overflow.
  auto rx = sender->subscribe();
  // Ten events into a channel of four before the task reads: six are lost.
  for (int i = 0; i < 10; ++i) {
    sender->send(sync_event_blob_arrived(std::to_string(i)));
  }
  auto task = runtime.spawn(forward(into, std::move(rx)));
  // Dropping the only sender closes the channel. The forwarder still reads the four buffered
  // events first and then returns, which lets the join below finish.
  sender.reset();
  auto ended = runtime.block_on(rt::timeout(std::chrono::seconds(10), task.join()));
  // The outer result says the ten seconds were enough, the inner one that the task ended normally.
  ASSERT_TRUE(ended && *ended);
  std::lock_guard lock(into->mutex);
  ASSERT_EQ(into->payloads.size(), 4u);
  // Events are numbered 0 to 9 and the oldest go first, so 6, 7, 8 and 9 remain.
  EXPECT_EQ(into->payloads.front(), R"({"hash":"6","kind":"blob-arrived"})");
  EXPECT_EQ(into->payloads.back(), R"({"hash":"9","kind":"blob-arrived"})");
  auto warns = cap.texts("vyr_desktop_lib", vyr_core::log::Level::warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0], "sync events fell behind; 6 lost before reaching the interface");
}

}  // namespace
}  // namespace vyr_desktop
