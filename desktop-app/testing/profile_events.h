#pragma once
// Test helpers for a profile's or a daemon's event store while nothing runs on it.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat_log_events.h"
#include "profile/data_dir.h"
#include "storage/eventlog.h"
#include "storage/log_append.h"
#include "sync/blobs/blob.h"
#include "wall_clock.h"

namespace vyr_desktop::testing {

// An event of `chat`, stamped a second ago by `device`, appended to the store in `events`.
inline vyr_core::ChatEventWire record_event(const std::filesystem::path& events,
                                            const std::string& device, const std::string& chat) {
  auto e = vyr_core::testing::message_created(vyr_core::new_uuid_v4(), vyr_core::new_uuid_v4(),
                                              vyr_core::now_unix_ms() - 1000, chat);
  e.hlc.nodeId = device;
  e.originDevice = device;
  auto log = vyr_core::storage::event_store_open(events);
  EXPECT_TRUE(log);
  EXPECT_TRUE(vyr_core::storage::event_log_append(**log, e));
  return e;
}

// `n` events of `chat` by `device`, stamped in order a minute ago, appended at once.
inline void record_events(const std::filesystem::path& events, const std::string& device,
                          const std::string& chat, int n) {
  std::vector<vyr_core::ChatEventWire> batch;
  const std::int64_t first = vyr_core::now_unix_ms() - 60'000;
  for (int i = 0; i < n; ++i) {
    auto e = vyr_core::testing::message_created(vyr_core::new_uuid_v4(), vyr_core::new_uuid_v4(),
                                                first, chat);
    e.hlc.logical = i;
    e.hlc.nodeId = device;
    e.originDevice = device;
    batch.push_back(std::move(e));
  }
  auto log = vyr_core::storage::event_store_open(events);
  ASSERT_TRUE(log);
  ASSERT_TRUE(vyr_core::storage::event_log_append_all(**log, batch));
}

// A voice note of `chat` by `device`: the recording in the blob store `blobs` under the
// hash of `audio`, and the message naming it appended to the store in `events`.
struct RecordedVoiceNote {
  vyr_core::ChatEventWire event;
  std::string hash;
};
inline RecordedVoiceNote record_voice_note(const std::filesystem::path& events,
                                           const std::filesystem::path& blobs,
                                           const std::string& device, const std::string& chat,
                                           std::string_view audio) {
  auto hash = vyr_core::sync::sha256_hex(vyr_core::as_bytes(audio));
  EXPECT_TRUE(hash);
  EXPECT_TRUE(
      vyr_core::sync::blob_store_put_bytes(blobs, *hash, "voice", vyr_core::as_bytes(audio)));
  vyr_core::Message m = vyr_core::testing::text_message(vyr_core::new_uuid_v4(), chat, "");
  m.type = vyr_core::MessageType::Voice;
  m.voiceFile = "voice/" + *hash + ".m4a";
  m.authorDeviceId = device;
  auto e = vyr_core::testing::make_event("MessageCreated", vyr_core::new_uuid_v4(), chat,
                                         vyr_core::now_unix_ms() - 1000,
                                         vyr_core::message_to_json_value(m));
  e.hlc.nodeId = device;
  e.originDevice = device;
  auto log = vyr_core::storage::event_store_open(events);
  EXPECT_TRUE(log);
  EXPECT_TRUE(vyr_core::storage::event_log_append(**log, e));
  return {e, *hash};
}

// The voice blob's content in the store `blobs`; empty when it is not there.
inline std::string voice_blob(const std::filesystem::path& blobs, const std::string& hash) {
  auto read = vyr_core::sync::blob_store_read(blobs, hash, "voice");
  return read ? std::string(vyr_core::as_chars(*read)) : std::string();
}

// Whether the chat's log in `events` holds the event.
inline bool log_holds(const std::filesystem::path& events, const std::string& chat,
                      const std::string& event_id) {
  auto log = vyr_core::storage::event_store_open(events);
  if (!log) return false;
  auto read = vyr_core::storage::event_log_read_chat(**log, chat);
  if (!read) return false;
  for (const auto& e : *read)
    if (e.eventId == event_id) return true;
  return false;
}

}  // namespace vyr_desktop::testing
