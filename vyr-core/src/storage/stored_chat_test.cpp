#include "storage/stored_chat.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat_events.h"
#include "storage/eventlog.h"
#include "storage/eventlog_internal.h"
#include "storage/protection.h"
#include "storage/tombstones.h"
#include "temp_dir.h"

namespace vyr_core::storage {
namespace {

using testing::make_event;
using testing::message_event;
using testing::metadata_event;
using testing::test_metadata;
using testing::text_message;
using testing::tombstone_event;

sync::ChatKey test_key() {
  sync::ChatKey key;
  std::fill(key.mutable_bytes().begin(), key.mutable_bytes().end(), 7);
  return key;
}

ChatEventWire with_profile(ChatEventWire e, std::string_view id) {
  e.profileId = id;
  e.profileName = "P " + std::string(id);
  return e;
}

// The events of one history, every one stamped apart or tied on purpose.
struct History {
  std::string name;
  std::vector<ChatEventWire> log;         // written to the log in the order under test
  std::vector<ChatEventWire> tombstones;  // recorded in the message graveyard
};

std::vector<History> histories() {
  const sync::ChatKey key = test_key();
  std::vector<History> out;
  out.push_back(
      {"plain with edits, ties and profiles",
       {metadata_event("md1", 10, test_metadata("Notes")),
        message_event("MessageCreated", "e1", 20, text_message("m1", 20, {"one"})),
        with_profile(message_event("MessageCreated", "e2", 20, text_message("m2", 21, {"two"})),
                     "p1"),
        message_event("MessageEdited", "e3", 30, text_message("m1", 20, {"one!"})),
        message_event("MessageCreated", "e4", 40, text_message("m3", 15, {"three"})),
        with_profile(metadata_event("md2", 50, test_metadata("Renamed")), "p2"),
        message_event("MessageEdited", "e5", 60, text_message("m2", 21, {"late"}))},
       {tombstone_event("t1", 55, "m2"), tombstone_event("t2", 20, "m3")}});
  out.push_back({"protected after plain messages",
                 {metadata_event("md1", 10, test_metadata("Secret")),
                  message_event("MessageCreated", "e1", 20, text_message("m1", 20, {"plain"})),
                  metadata_event("md2", 30, test_metadata("Secret", true)),
                  make_event("MessageCreated", "e2", 40,
                             *seal_protected_message(key, text_message("m2", 40, {"sealed"})))},
                 {}});
  out.push_back({"protection lifted again",
                 {metadata_event("md1", 10, test_metadata("S", true)),
                  message_event("MessageCreated", "e1", 20, text_message("m1", 20, {"a"})),
                  metadata_event("md2", 30, test_metadata("S", false)),
                  message_event("MessageCreated", "e2", 40, text_message("m2", 40, {"b"}))},
                 {}});
  out.push_back({"deleted chat",
                 {metadata_event("md1", 10, test_metadata("Gone")),
                  make_event("ChatTombstoned", "x", 20, json::Value::object()),
                  message_event("MessageCreated", "e1", 30, text_message("m1", 30, {"a"}))},
                 {}});
  return out;
}

// The fold as a stream gives the sorted fold's result for the log in order, reversed and
// shuffled, with and without the key, and once the graveyard records are in.
TEST(MaterializeStoredChat, GivesTheSortedFoldForAnyOrderOfTheLog) {
  for (const History& h : histories()) {
    for (int order = 0; order < 4; ++order) {
      testing::TempDir dir;
      auto log = event_store_open(dir.path()).value();
      std::vector<ChatEventWire> events = h.log;
      if (order == 1) std::reverse(events.begin(), events.end());
      if (order >= 2) std::shuffle(events.begin(), events.end(), std::mt19937(order));
      std::vector<const ChatEventWire*> lines;
      for (const ChatEventWire& e : events) lines.push_back(&e);
      ASSERT_TRUE(detail::write_log(event_log_chat_path(*log, testing::kTestChat), lines));
      for (const ChatEventWire& t : h.tombstones)
        ASSERT_TRUE(event_log_record_message_tombstone(*log, t).value());
      for (const std::optional<sync::ChatKey>& key :
           {std::optional<sync::ChatKey>(), std::optional(test_key())}) {
        auto expected =
            materialize_chat(event_log_read_chat(*log, testing::kTestChat).value(), key);
        auto got = materialize_stored_chat(*log, testing::kTestChat, key);
        ASSERT_TRUE(got) << got.error().render();
        EXPECT_EQ(*got, expected) << h.name << ", order " << order << ", key " << key.has_value();
      }
    }
  }
}

TEST(MaterializeStoredChat, NoLogAndUnreadableLog) {
  testing::TempDir dir;
  auto log = event_store_open(dir.path()).value();
  auto none = materialize_stored_chat(*log, "missing", std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  std::filesystem::create_directory(event_log_chat_path(*log, "bad"));
  auto bad = materialize_stored_chat(*log, "bad", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().render(), event_log_read_chat(*log, "bad").error().render());
}

}  // namespace
}  // namespace vyr_core::storage
