#pragma once
// The store of the catch-up benchmarks: `events` message creations (~500 B payloads) in 100
// chats, event i in chat i % 100 stamped first_ms + i, written straight into the events
// folder as the store's writer would have; and the wait for a client to catch it up.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "os/files.h"
#include "records/chat_event.h"
#include "records/message.h"
#include "storage/eventlog.h"
#include "sync_test_peer.h"

namespace vyr_bench {

inline constexpr int kCatchUpChats = 100;

// Event `i` of the store.
inline vyr_core::ChatEventWire catch_up_event(int i, std::int64_t first_ms) {
  using namespace vyr_core;
  const int chat = i % kCatchUpChats;
  Message m;
  m.content = {RichTextBlock{.spans = {RichTextSpan{.text = std::string(300, 'w')}}}};
  m.authorDeviceId = "b2c4e6f8-1a3c-4e5f-8a9b-0c1d2e3f4a5b";
  ChatEventWire e;
  e.type = "MessageCreated";
  e.eventId = fmt::format("{:08x}-0000-4000-8000-{:012x}", chat, i);
  e.originDevice = e.hlc.nodeId = *m.authorDeviceId;
  e.hlc.physicalMs = first_ms + i;
  e.chatId = m.chatId = fmt::format("7f1c2a9e-4b1d-4c8e-9a51-{:012x}", chat);
  m.id = fmt::format("m-{}", i);
  m.createdAt = e.hlc.physicalMs;
  e.payload = message_to_json_value(m);
  return e;
}

// Writes the chats' logs into `dir`, one chat at a time so that a store of millions of
// events is never in memory.
inline void write_catch_up_logs(const std::filesystem::path& dir, std::int64_t first_ms,
                                int events) {
  std::filesystem::create_directories(dir);
  std::string text;
  for (int c = 0; c < kCatchUpChats; ++c) {
    text.clear();
    std::string chat_id;
    for (int i = c; i < events; i += kCatchUpChats) {
      const vyr_core::ChatEventWire e = catch_up_event(i, first_ms);
      vyr_core::chat_event_wire_write_json(e, text);
      text.push_back('\n');
      chat_id = e.chatId;
    }
    if (!vyr_core::files::write_file_all(dir / (chat_id + ".ndjson"), text)) std::abort();
  }
}

// Gives `server` the store of `events` events, the last a second before its clock's now,
// opened as its event log; the first event's stamp.
inline std::int64_t open_catch_up_store(vyr_core::testing::TestServer& server, int events) {
  const std::int64_t first_ms = server.clock.wall_ms() - events - 1000;
  write_catch_up_logs(server.dir / "events", first_ms, events);
  server.ctx->event_log = vyr_core::storage::event_store_open(server.dir / "events").value();
  return first_ms;
}

// Polls `count` (what the client holds so far) until it reaches `want`; ten seconds in which
// it does not change end the wait as a stalled catch-up. The last count.
template <class Count>
std::int64_t wait_caught_up(std::int64_t want, Count count) {
  std::int64_t held = 0;
  auto last_progress = std::chrono::steady_clock::now();
  while (held < want) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::int64_t now_held = count();
    if (now_held != held) {
      held = now_held;
      last_progress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_progress > std::chrono::seconds(10)) {
      break;
    }
  }
  return held;
}

}  // namespace vyr_bench
