/*
 * Checks the search for the greatest stamp over a store's chats, first on logs grown by appends
 * and then on raw log text laid down before the store is opened. The raw cases exist because a
 * chat's stamp can come either from what the open read or from a full read of its log, and both
 * must give the same. Each of them is therefore held against a stamp written out by hand and
 * against a helper that asks each chat for its latest stamp.
 */
#include "storage/stored_hlc.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "chat_log_events.h"
#include "records/message_tombstone.h"
#include "storage/eventlog.h"
#include "storage/tombstones.h"
#include "sync_test_peer.h"
#include "temp_dir.h"

namespace vyr_core::storage {
namespace {

using testing::log_line;
using testing::stamp;
using testing::test_event;

// The line includes its ending newline, so lines can be joined with + and a test can make an
// unended one by removing the last character.
std::string line_at(std::string chat, std::string id, HlcTimestamp hlc) {
  return log_line(test_event(std::move(chat), std::move(id), std::move(hlc)));
}

// The highest stamp as read from every chat in full.
std::optional<HlcTimestamp> highest_by_reading_every_chat(EventLog& log) {
  // Chats with an error or without a stamp are skipped, and the strict comparison keeps the first
  // of equal stamps, as the tested function does.
  std::optional<HlcTimestamp> best;
  const std::vector<std::string> chats = event_log_list_chat_ids(log).value();
  for (const std::string& chat : chats) {
    auto latest = event_log_latest_hlc_of_chat(log, chat);
    if (latest && *latest && (!best || hlc_timestamp_compare(**latest, *best) > 0)) best = **latest;
  }
  return best;
}

TEST(StoredHlc, GreatestStampOverEveryReadableChat) {
  testing::TempDir dir;
  auto log = event_store_open(dir / "events");
  ASSERT_TRUE(log);
  EXPECT_EQ(highest_stored_hlc(**log), std::nullopt);  // no chats
  // Chat a gets 500 first and 400 second, so neither the last line written nor the larger middle
  // number 9 may decide. Chat b then ties with a on 500 and 2 and wins by "y" over "x".
  ASSERT_TRUE(event_log_append(**log, test_event("a", "e1", stamp(500, 2, "x"))));
  ASSERT_TRUE(event_log_append(**log, test_event("a", "e2", stamp(400, 9, "z"))));
  ASSERT_TRUE(event_log_append(**log, test_event("b", "e3", stamp(500, 2, "y"))));
  ASSERT_TRUE(event_log_append(**log, test_event("c", "e4", stamp(100, 0, "q"))));
  testing::write_text(dir / "events" / "empty.ndjson", "");
  EXPECT_EQ(highest_stored_hlc(**log), stamp(500, 2, "y"));  // node id breaks the tie

  // A chat whose log cannot be read is passed over.
  std::filesystem::remove(event_log_chat_path(**log, "b"));
  std::filesystem::create_directory(event_log_chat_path(**log, "b"));
  // With b unreadable the answer falls back to the next best stamp, that of a, instead of failing
  // as a whole.
  EXPECT_EQ(highest_stored_hlc(**log), stamp(500, 2, "x"));
}

// A file of no bytes and one with a lone newline hold no event, and the result must be none rather
// than some zero stamp.
TEST(StoredHlc, ChatsWithoutEventsGiveNone) {
  testing::TempDir dir;
  auto log = event_store_open(dir / "events");
  ASSERT_TRUE(log);
  testing::write_text(dir / "events" / "one.ndjson", "");
  testing::write_text(dir / "events" / "two.ndjson", "\n");
  EXPECT_EQ(highest_stored_hlc(**log), std::nullopt);
}

// The stamp taken from what the open read must be the one a full read of every chat gives.
TEST(StoredHlc, StampsKeptByTheOpenMatchAFullRead) {
  // Its stamp of 900 is the greatest in the log it is put in, yet 6 is expected there: a line of
  // another version must not count.
  ChatEventWire other_version = test_event("a", "v2", stamp(900));
  other_version.v = 2;
  ChatEventWire logged_deletion = testing::message_tombstoned("t1", "m1", 5, "a");
  MessageTombstoneRecord late_copy = message_tombstone_record_from_event(logged_deletion, "m1");
  late_copy.hlc = stamp(800);  // its event is in the log: the log's stamp counts
  // Without its newline the line is still whole JSON, so its stamp 7 must beat the 5 before it,
  // unlike a line torn in the middle.
  std::string unended = line_at("a", "2", stamp(7));
  unended.pop_back();
  // logs maps a chat id to the exact text of its file, so blank, broken and unended lines reach
  // the store as they are.
  struct Case {
    const char* name;
    std::map<std::string, std::string> logs;
    std::vector<MessageTombstoneRecord> graveyard;
    std::string appended_after_open;  // to log "a"
    std::optional<HlcTimestamp> expected;
  };
  // Two cases rule out the stamps read at the open. In the grown log the open saw 5 for chat a,
  // but the file now reaches 70; with a graveyard record, the log gives 5 and the record 60.
  const std::vector<Case> cases = {
      {"out of order",
       {{"a",
         line_at("a", "1", stamp(5)) + line_at("a", "2", stamp(9)) + line_at("a", "3", stamp(3))}},
       {},
       "",
       stamp(9)},
      {"node id breaks a tie",
       {{"a", line_at("a", "1", stamp(9, 1, "y"))}, {"b", line_at("b", "2", stamp(9, 1, "z"))}},
       {},
       "",
       stamp(9, 1, "z")},
      {"whole last line without its end",
       {{"a", line_at("a", "1", stamp(5)) + "\n\r\n" + unended}},
       {},
       "",
       stamp(7)},
      {"torn last line, bad line, other version",
       {{"a", line_at("a", "1", stamp(5)) + "{not json\n" + log_line(other_version) +
                  line_at("a", "2", stamp(6)) + "{\"v\":1,\"type\":\"Mess"},
        {"b", line_at("b", "3", stamp(4))}},
       {},
       "",
       stamp(6)},
      {"line that is not UTF-8, with a later stamp after it",
       {{"b", line_at("b", "3", stamp(4)) + "\xff\xfe\n" + line_at("b", "4", stamp(99))}},
       {},
       "",
       stamp(99)},
      {"graveyard record of the chat",
       {{"a", line_at("a", "1", stamp(5))}},
       {message_tombstone_record_from_event(testing::message_tombstoned("t9", "m9", 60, "a"),
                                            "m9")},
       "",
       HlcTimestamp{60, 0, std::string(testing::kDevice)}},
      {"graveyard record of a logged event",
       {{"a", line_at("a", "1", stamp(2)) + log_line(logged_deletion)}},
       {late_copy},
       "",
       HlcTimestamp{5, 0, std::string(testing::kDevice)}},
      {"log grown since the open",
       {{"a", line_at("a", "1", stamp(5))}, {"b", line_at("b", "2", stamp(7))}},
       {},
       line_at("a", "3", stamp(70)),
       stamp(70)},
      {"blank logs", {{"a", "\n \n"}, {"b", ""}}, {}, "", std::nullopt},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    // The logs and the graveyard have to be in place before the open, or it would have nothing to
    // take stamps from.
    for (const auto& [chat, text] : c.logs) testing::write_text(dir / (chat + ".ndjson"), text);
    if (!c.graveyard.empty()) {
      ASSERT_TRUE(message_graveyard_write(dir.path(), c.graveyard));
    }
    auto log = event_store_open(dir.path());
    ASSERT_TRUE(log) << c.name;
    if (!c.appended_after_open.empty())
      testing::write_text(dir / "a.ndjson",
                          testing::read_text(dir / "a.ndjson") + c.appended_after_open);
    // The fixed value catches a mistake that both ways of reading share, and the comparison after
    // it catches a difference between them.
    EXPECT_EQ(highest_stored_hlc(**log), c.expected) << c.name;
    EXPECT_EQ(highest_stored_hlc(**log), highest_by_reading_every_chat(**log)) << c.name;
  }

  // A folder in the place of a log, there before the open, is passed over too.
  testing::TempDir dir;
  testing::write_text(dir / "a.ndjson", line_at("a", "1", stamp(5)));
  // Unlike the folder in the first test, this one is there when the store opens, so the open has
  // to get past it as well.
  std::filesystem::create_directory(dir / "b.ndjson");
  auto log = event_store_open(dir.path());
  ASSERT_TRUE(log);
  EXPECT_EQ(highest_stored_hlc(**log), stamp(5));
}

}  // namespace
}  // namespace vyr_core::storage
