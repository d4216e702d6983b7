#pragma once
// Test helpers for a profile's or a daemon's event store while nothing runs on it.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "chat_log_events.h"
#include "clocks.h"
#include "data_dir.h"
#include "storage/eventlog.h"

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
