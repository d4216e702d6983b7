/*
 * Checks the fold of one stored chat as a stream against the plain route, which reads the log
 * whole and materializes it, and checks when a kept view may be given again. Each history goes
 * into a fresh store in several line orders, and both routes must then agree with and without the
 * key. The kept view is tested on a single store that passes through a list of changes, each
 * starting from the files the one before it left. There, equal values show that a view is right,
 * and equal pointers show that it was kept rather than folded anew.
 */
#include "storage/stored_chat.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat_events.h"
#include "storage/eventlog.h"
#include "storage/eventlog_internal.h"
#include "storage/log_append.h"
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

// Gives the same bytes on each call, so the key a history was sealed with and the key a test reads
// it with are equal though made separately.
storage::ChatKey test_key() {
  storage::ChatKey key;
  std::fill(key.mutable_bytes().begin(), key.mutable_bytes().end(), 7);
  return key;
}

// Takes the event by value, so a freshly made event can be wrapped in place inside a history's
// list.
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
  const storage::ChatKey key = test_key();
  std::vector<History> out;
  // e1 and e2 tie at 20, and so does t2, which deletes m3 although m3 is created only at 40. t1
  // deletes m2 at 55 and the edit e5 of m2 follows at 60, so a deletion is met both before the
  // creation and before a later edit.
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
  // The plain message at 20 comes before protection starts at 30 and the sealed one at 40 after
  // it, so one log holds both forms, and a fold that starts out assuming an open chat has to
  // change its mind.
  out.push_back({"protected after plain messages",
                 {metadata_event("md1", 10, test_metadata("Secret")),
                  message_event("MessageCreated", "e1", 20, text_message("m1", 20, {"plain"})),
                  metadata_event("md2", 30, test_metadata("Secret", true)),
                  make_event("MessageCreated", "e2", 40,
                             *seal_protected_message(key, text_message("m2", 40, {"sealed"})))},
                 {}});
  // Protection is on at 10 and off at 30, with a plain message after each. Which state a stream
  // meets first depends on the line order, but the result must not.
  out.push_back({"protection lifted again",
                 {metadata_event("md1", 10, test_metadata("S", true)),
                  message_event("MessageCreated", "e1", 20, text_message("m1", 20, {"a"})),
                  metadata_event("md2", 30, test_metadata("S", false)),
                  message_event("MessageCreated", "e2", 40, text_message("m2", 40, {"b"}))},
                 {}});
  // The message is stamped 30, after the chat's deletion at 20. What that gives is left to the
  // sorted route, which supplies the expected value.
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
    // Order 0 is the log as listed, 1 is reversed, and 2 and 3 are shuffles seeded with the order
    // number, so a failing order can be run again.
    for (int order = 0; order < 4; ++order) {
      testing::TempDir dir;
      auto log = event_store_open(dir.path()).value();
      std::vector<ChatEventWire> events = h.log;
      if (order == 1) std::reverse(events.begin(), events.end());
      if (order >= 2) std::shuffle(events.begin(), events.end(), std::mt19937(order));
      // The pointers refer into events, which must not be reordered or resized from here until the
      // log is written.
      std::vector<const ChatEventWire*> lines;
      for (const ChatEventWire& e : events) lines.push_back(&e);
      ASSERT_TRUE(detail::write_log(event_log_chat_path(*log, testing::kTestChat), lines));
      for (const ChatEventWire& t : h.tombstones)
        ASSERT_TRUE(event_log_record_message_tombstone(*log, t).value());
      for (const std::optional<storage::ChatKey>& key :
           {std::optional<storage::ChatKey>(), std::optional(test_key())}) {
        // The expected view comes from the same files, not from h.log, so it takes in the
        // graveyard records as the store reads them.
        auto expected =
            materialize_chat(event_log_read_chat(*log, testing::kTestChat).value(), key);
        auto got = materialize_stored_chat(*log, testing::kTestChat, key);
        ASSERT_TRUE(got) << got.error().render();
        // Compares the optionals, so the two routes must also agree on whether there is a chat at
        // all.
        EXPECT_EQ(*got, expected) << h.name << ", order " << order << ", key " << key.has_value();
      }
    }
  }
}

// A missing log is a success without a chat, while a log that is there but cannot be read is an
// error with the same text as the plain read gives.
TEST(MaterializeStoredChat, NoLogAndUnreadableLog) {
  testing::TempDir dir;
  auto log = event_store_open(dir.path()).value();
  auto none = materialize_stored_chat(*log, "missing", std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A directory in the log's place exists but cannot be read as a file.
  std::filesystem::create_directory(event_log_chat_path(*log, "bad"));
  auto bad = materialize_stored_chat(*log, "bad", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().render(), event_log_read_chat(*log, "bad").error().render());
}

// The kept view is the fold of the files as they are after every kind of change: the next
// read never shows what came before it, and a read with nothing changed folds nothing.
TEST(ReadStoredChatView, KeepsTheViewUntilItsFilesOrKeyChange) {
  testing::TempDir dir;
  auto log = event_store_open(dir.path()).value();
  const storage::ChatKey key = test_key();
  ASSERT_TRUE(event_log_append(*log, metadata_event("md1", 10, test_metadata("Notes"))));
  ASSERT_TRUE(event_log_append(
      *log, message_event("MessageCreated", "e1", 20, text_message("m1", 20, {"one"}))));
  const std::filesystem::path path = event_log_chat_path(*log, testing::kTestChat);
  // Folds the files directly, past the kept view, and so serves as the reference after each
  // change.
  auto fresh = [&](const std::optional<storage::ChatKey>& k) {
    return materialize_stored_chat(*log, testing::kTestChat, k).value();
  };
  // Gives null both for a failed read and for no such chat; only the failure is recorded. EXPECT
  // is used because ASSERT cannot return from a lambda that yields a value.
  auto read = [&](const std::optional<storage::ChatKey>& k = std::nullopt) {
    auto view = read_stored_chat_view(*log, testing::kTestChat, k);
    EXPECT_TRUE(view) << view.error().render();
    return view ? *view : nullptr;
  };
  auto first = read();
  ASSERT_TRUE(first);
  EXPECT_EQ(read(), first) << "nothing changed: the same view";

  // key is what the reads after the change use; entries that leave it out read without a key.
  struct Change {
    std::string name;
    std::function<void()> make;
    std::optional<storage::ChatKey> key;
  };
  // The order of the entries matters. The sealed message is first read without the key, and the
  // next entry changes nothing but the key. Reading the chat "other" leaves this chat's files
  // alone but takes the one kept place, so a new fold is expected there too.
  std::vector<Change> changes = {
      {"an append",
       [&] {
         // A failed ASSERT in here leaves only this lambda; the loop below still goes on to
         // compare the views.
         ASSERT_TRUE(event_log_append(
             *log, message_event("MessageCreated", "e2", 30, text_message("m2", 30, {"two"}))));
       }},
      {"a graveyard record",
       [&] {
         ASSERT_TRUE(event_log_record_message_tombstone(*log, tombstone_event("t1", 40, "m1")));
       }},
      {"protection and a sealed message, read without the key",
       [&] {
         ASSERT_TRUE(event_log_append(*log, metadata_event("md2", 50, test_metadata("N", true))));
         ASSERT_TRUE(event_log_append(
             *log, make_event("MessageCreated", "e3", 60,
                              *seal_protected_message(key, text_message("m3", 60, {"sealed"})))));
       }},
      {"the key given", [] {}, key},
      {"another chat read in between",
       [&] { ASSERT_TRUE(read_stored_chat_view(*log, "other", std::nullopt)); }, key},
      {"a rewrite of the log",
       [&] {
         // Drops the last event the store's own reader gives and writes the rest back, so the log
         // changes by replacement and not by growth.
         auto events = event_log_read_chat(*log, testing::kTestChat).value();
         events.pop_back();
         ASSERT_TRUE(event_log_replace_chat(*log, testing::kTestChat, events));
       },
       key},
      {"a line added from outside the store",
       [&] {
         std::string line;
         chat_event_wire_write_json(
             message_event("MessageCreated", "e4", 70, text_message("m4", 70, {"outside"})), line);
         // The temporary stream is closed at the end of this statement, so the line is in the file
         // before the next read looks at it.
         std::ofstream(path, std::ios::app) << line << '\n';
       },
       key},
      {"the chat deleted",
       [&] {
         ASSERT_TRUE(
             event_log_append(*log, make_event("ChatTombstoned", "x", 80, json::Value::object())));
       },
       key},
  };
  // Holding the former view keeps its memory in use, so a newly folded view cannot get the same
  // address and pass for the old one.
  std::shared_ptr<const ChatView> before = first;
  for (const Change& change : changes) {
    change.make();
    auto now = read(change.key);
    const std::optional<ChatView> expected = fresh(change.key);
    // After the chat's deletion there may be no view; the fresh fold decides, and both must agree
    // before either is dereferenced.
    ASSERT_EQ(now != nullptr, expected.has_value()) << change.name;
    if (now) {
      EXPECT_EQ(*now, *expected) << change.name;
    }
    // Compares pointers, not contents: even where the change leaves the view equal, it must be a
    // new object. Null has nothing to compare and passes.
    EXPECT_TRUE(now == nullptr || now != before) << change.name << ": folded again";
    if (now) {
      EXPECT_EQ(read(change.key), now) << change.name << ": then kept";
    }
    before = now;
  }
}

}  // namespace
}  // namespace vyr_core::storage
