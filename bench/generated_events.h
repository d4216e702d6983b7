#pragma once
// The generated events folder of the benchmarks: 1,000 chat logs of 1,000 message creations
// each, of a typical size, each with its own event and message identifiers and a rising stamp.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "os/files.h"
#include "records/chat_event.h"
#include "records/message.h"

namespace vyr_bench {

using namespace vyr_core;
namespace stdfs = std::filesystem;

constexpr int kChats = 1000;
constexpr int kEventsPerChat = 1000;
constexpr std::int64_t kEvents = std::int64_t{kChats} * kEventsPerChat;

inline std::string chat_id(int c) { return fmt::format("7f1c2a9e-4b1d-4c8e-9a51-{:012x}", c); }

// Writes every chat's log: message creations of a typical size, each with its own event and
// message identifiers and a rising stamp. A smaller folder takes the first `chats` chats of
// `events_per_chat` events each.
inline void generate(const stdfs::path& dir, int chats = kChats,
                     int events_per_chat = kEventsPerChat) {
  Message m;
  m.content = {RichTextBlock{.spans = {RichTextSpan{.text = "see you at 8, bring the notes"}}}};
  m.createdAt = 1'718'000'000'000;
  m.authorDeviceId = "b2c4e6f8-1a3c-4e5f-8a9b-0c1d2e3f4a5b";
  ChatEventWire e;
  e.type = "MessageCreated";
  e.originDevice = *m.authorDeviceId;
  e.hlc.nodeId = *m.authorDeviceId;
  std::string text;
  for (int c = 0; c < chats; ++c) {
    e.chatId = m.chatId = chat_id(c);
    text.clear();
    for (int i = 0; i < events_per_chat; ++i) {
      e.eventId = fmt::format("{:08x}-0000-4000-8000-{:012x}", c, i);
      m.id = fmt::format("m-{}", i);
      e.hlc.physicalMs = m.createdAt + i;
      e.payload = message_to_json_value(m);
      chat_event_wire_write_json(e, text);
      text.push_back('\n');
    }
    if (!files::write_file_all(dir / (e.chatId + ".ndjson"), text)) std::abort();
  }
}

}  // namespace vyr_bench
