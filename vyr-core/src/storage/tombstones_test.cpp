/*
 * Exercises the graveyards and the log purges against a real store in a temporary folder. The
 * tests write log and graveyard files directly or record deletions through the store, then compare
 * the files byte for byte and look into the in-memory sets. They cover ordering, duplicates,
 * unreadable lines, rewrites that must not happen, the counts returned, and two threads that
 * rewrite the same graveyard.
 */
#include "storage/tombstones.h"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chat_log_events.h"
#include "storage/eventlog.h"
#include "temp_dir.h"

namespace vyr_core::storage {
namespace {

namespace stdfs = std::filesystem;
using testing::log_line;
using testing::make_event;
using testing::message_created;
using testing::message_payload;
using testing::message_tombstoned;
using testing::object_of;
using testing::read_text;
using testing::TempDir;
using testing::tombstone_payload;
using testing::write_text;

ChatEventWire chat_tombstone(std::string_view event_id, std::string_view chat, std::int64_t ms) {
  return make_event("ChatTombstoned", event_id, chat, ms, object_of("chatId", json::Value(chat)));
}

// Builds the line with the same converter and writer as the store, so a comparison with it proves
// which records are present and in what order, not their JSON form. The event must have a string
// "messageId", since the lookup is dereferenced unchecked.
std::string record_line(const ChatEventWire& e) {
  std::string out;
  message_tombstone_record_write_json(
      message_tombstone_record_from_event(e, e.payload.find("messageId")->as_string()), out);
  out.push_back('\n');
  return out;
}

class TombstonesTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  // Opens the store again on the same folder, so that a test can see what is restored from the
  // files.
  void reopen() {
    auto opened = event_store_open(dir_.path());
    ASSERT_TRUE(opened) << opened.error().render();
    log_ = *opened;
  }
  // An error fails the test through EXPECT_TRUE and comes back as false, so a test that expects
  // false still tells a refusal from a failure.
  bool record(const ChatEventWire& e) {
    auto r = event_log_record_message_tombstone(*log_, e);
    EXPECT_TRUE(r) << r.error().render();
    return r.value_or(false);
  }
  bool record_chat(const ChatEventWire& e) {
    auto r = event_log_record_chat_tombstone(*log_, e);
    EXPECT_TRUE(r) << r.error().render();
    return r.value_or(false);
  }
  std::string message_graveyard() { return read_text(dir_ / kMessageGraveyardName); }
  stdfs::path log_path(std::string_view chat) { return event_log_chat_path(*log_, chat); }

  TempDir dir_;
  std::shared_ptr<EventLog> log_;
};

TEST_F(TombstonesTest, MessageGraveyardHoldsOneRecordPerMessageInHlcOrder) {
  EXPECT_TRUE(record(message_tombstoned("t1", "m1", 20)));
  EXPECT_TRUE(record(message_tombstoned("t2", "m2", 10)));
  EXPECT_TRUE(record(message_tombstoned("t3", "m3", 20)));  // ties with t1: after it
  EXPECT_FALSE(record(message_tombstoned("t4", "m1", 5)));  // m1 already deleted
  // Here "messageId" is the number 5, not a string, so there is no message to delete.
  EXPECT_FALSE(record(
      make_event("MessageTombstoned", "t5", "c1", 1, object_of("messageId", json::Value(5)))));
  EXPECT_FALSE(record(message_created("e1", "m9", 1)));
  // Recorded with clocks 20, 10 and 20, the records stand as t2, t1, t3. The refused t4 had clock
  // 5 and would have come first.
  EXPECT_EQ(message_graveyard(), record_line(message_tombstoned("t2", "m2", 10)) +
                                     record_line(message_tombstoned("t1", "m1", 20)) +
                                     record_line(message_tombstoned("t3", "m3", 20)));
  // Reopened, the store knows the deletions and their events.
  reopen();
  EXPECT_TRUE(log_->tombstoned_messages.value.contains({"c1", "m3"}));
  EXPECT_TRUE(log_->known_event_ids.value.contains("t3"));
  // The refused deletion left no record, so its event id is not known after the reopening.
  EXPECT_FALSE(log_->known_event_ids.value.contains("t4"));
}

TEST_F(TombstonesTest, ReadingSkipsIncompleteRecordsAndStopsAtAnUnreadableLine) {
  std::string line = record_line(message_tombstoned("t1", "m1", 1));
  // In order: a good record, a blank line, a record with an empty eventId, a line that is not
  // JSON, a second good record, an invalid UTF-8 line and a third good record. The byte c3 opens a
  // two-byte sequence that 28 cannot continue. A plain read gives t1 and t2 and never reaches t3.
  write_text(dir_ / kMessageGraveyardName,
             line + "\n" + R"({"eventId":"","hlc":[1,0,"n"],"originDevice":"o","chatId":"c",)" +
                 R"("messageId":"m"})" + "\n" + "oops\n" +
                 record_line(message_tombstoned("t2", "m2", 2)) + "\xc3\x28\n" +
                 record_line(message_tombstoned("t3", "m3", 3)));
  auto records = message_graveyard_read(dir_.path());
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[1].eventId, "t2");
  // A rewrite would lose t3: it fails instead, and the file stays as it was.
  std::string before = message_graveyard();
  const std::string error = fmt::format("read {}: stream did not contain valid UTF-8",
                                        (dir_ / kMessageGraveyardName).string());
  auto recorded = event_log_record_message_tombstone(*log_, message_tombstoned("t9", "m9", 9));
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().render(), error);
  auto dropped = message_graveyard_drop_chat(*log_, "c1");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().render(), error);
  EXPECT_EQ(message_graveyard(), before);
  // The failure came before the set was changed, so m9 is not taken for deleted.
  EXPECT_FALSE(log_->tombstoned_messages.value.contains({"c1", "m9"}));
}

TEST_F(TombstonesTest, ChatTombstoneArchivesTheChatOnce) {
  write_text(log_path("c1"), log_line(message_created("e1", "m1", 1)));
  ASSERT_TRUE(record(message_tombstoned("t1", "m1", 2)));
  // A record of another chat, which must survive when the deletion of c1 drops that chat's message
  // records.
  ASSERT_TRUE(record(message_tombstoned("t2", "m2", 3, "c2")));
  // A graveyard written by other means: only its ChatTombstoned lines count.
  write_text(dir_ / kChatGraveyardName, log_line(message_created("x", "m", 1)) + "\n" +
                                            log_line(chat_tombstone("d0", "c0", 50)));
  ChatEventWire deleted = chat_tombstone("d1", "c1", 40);
  EXPECT_FALSE(record_chat(message_created("e2", "m2", 1)));
  EXPECT_TRUE(record_chat(deleted));
  // The rewrite loses the MessageCreated line and the blank one, and puts d1 with clock 40 before
  // d0 with clock 50. The text is spelled out here to pin the line form itself.
  EXPECT_EQ(read_text(dir_ / kChatGraveyardName),
            R"({"v":1,"type":"ChatTombstoned","eventId":"d1","hlc":{"physicalMs":40,)"
            R"("logical":0,"nodeId":"dev-a"},"originDevice":"dev-a","chatId":"c1",)"
            R"("profileId":"","profileName":"","payload":{"chatId":"c1"}})"
            "\n" +
                log_line(chat_tombstone("d0", "c0", 50)));
  EXPECT_FALSE(stdfs::exists(log_path("c1")));
  EXPECT_EQ(message_graveyard(), record_line(message_tombstoned("t2", "m2", 3, "c2")));
  EXPECT_FALSE(log_->tombstoned_messages.value.contains({"c1", "m1"}));
  EXPECT_TRUE(log_->tombstoned_chats.value.contains("c1"));

  // Again, or another deletion of the same chat: nothing happens, a new log stays.
  std::string graveyard = read_text(dir_ / kChatGraveyardName);
  // The empty log is a probe: a second deletion that went through would remove it.
  write_text(log_path("c1"), "");
  EXPECT_FALSE(record_chat(deleted));
  EXPECT_FALSE(record_chat(chat_tombstone("d2", "c1", 60)));
  EXPECT_EQ(read_text(dir_ / kChatGraveyardName), graveyard);
  EXPECT_TRUE(stdfs::exists(log_path("c1")));
  // The two are d1 for c1 and d0 for c0; d2 added nothing.
  EXPECT_EQ(chat_graveyard_read(*log_).value().size(), 2u);
}

TEST_F(TombstonesTest, DroppingTheOnlyChatLeavesAnEmptyGraveyard) {
  ASSERT_TRUE(record(message_tombstoned("t1", "m1", 1)));
  // No record names this chat, so the call succeeds and the graveyard keeps its line.
  ASSERT_TRUE(message_graveyard_drop_chat(*log_, "other"));
  EXPECT_EQ(message_graveyard(), record_line(message_tombstoned("t1", "m1", 1)));
  ASSERT_TRUE(message_graveyard_drop_chat(*log_, "c1"));
  EXPECT_EQ(message_graveyard(), "");
  EXPECT_TRUE(log_->tombstoned_messages.value.empty());
  EXPECT_EQ(message_graveyard_events(*log_).value().size(), 0u);
}

TEST_F(TombstonesTest, PurgeRewritesOnlyWhenAMessageGoes) {
  // Two events that a purge of m1 must carry over unchanged: one with another version number, and
  // one whose payload shows no message id.
  ChatEventWire v2 = message_created("e3", "m3", 3);
  v2.v = 2;
  json::Value sealed = object_of("enc", json::Value("AES-256-GCM"));
  sealed.put("ct", json::Value("AAAA"));
  ChatEventWire protected_event = make_event("MessageEdited", "e4", "c1", 4, sealed);
  const std::string content = log_line(message_created("e1", "m1", 1)) + "\n" + "garbage\n" +
                              log_line(message_tombstoned("e2", "m1", 2)) + log_line(v2) +
                              log_line(protected_event);
  write_text(log_path("c1"), content);

  // Three ways to remove nothing: no ids given, an id that no event names, and a chat without a
  // log. The comparison in between shows that even the blank and garbage lines stay when nothing
  // matches.
  EXPECT_EQ(event_log_purge_messages(*log_, "c1", {}).value(), 0u);
  EXPECT_EQ(event_log_purge_messages(*log_, "c1", {"m7"}).value(), 0u);
  EXPECT_EQ(read_text(log_path("c1")), content);
  EXPECT_EQ(event_log_purge_messages(*log_, "nolog", {"m1"}).value(), 0u);

  // The deleted message goes with its deletion; other versions and sealed content stay.
  EXPECT_EQ(event_log_purge_messages(*log_, "c1", {"m1"}).value(), 2u);
  EXPECT_EQ(read_text(log_path("c1")), log_line(v2) + log_line(protected_event));
}

// A line that is not UTF-8 is skipped as every reader skips it; the events around it are
// purged or kept as they would be without it.
TEST_F(TombstonesTest, PurgeSkipsALineThatIsNotUtf8AsTheReadersDo) {
  const std::string kept = log_line(message_created("e2", "m2", 2));
  // The byte ff cannot occur in UTF-8. It stands between the event to remove and the one to keep,
  // so stopping at it would lose e2.
  write_text(log_path("c1"), log_line(message_created("e1", "m1", 1)) + "\xff\n" + kept);
  auto r = event_log_purge_messages(*log_, "c1", {"m1"});
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(read_text(log_path("c1")), kept);
}

TEST_F(TombstonesTest, ScrubMovesLoggedTombstonesToTheGraveyard) {
  write_text(log_path("c1"), log_line(message_created("e1", "m1", 1)) +
                                 log_line(message_tombstoned("t1", "m1", 2)) +
                                 log_line(message_created("e2", "m2", 3)));
  // The two removed events are the message e1 and its deletion t1, which by then stands in the
  // graveyard.
  EXPECT_EQ(event_log_scrub_deleted_messages(*log_).value(), 2u);
  EXPECT_EQ(read_text(log_path("c1")), log_line(message_created("e2", "m2", 3)));
  EXPECT_EQ(message_graveyard(), record_line(message_tombstoned("t1", "m1", 2)));
  // The graveyard still lists m1, but the log no longer holds an event for it, so a second run
  // finds nothing to remove.
  EXPECT_EQ(event_log_scrub_deleted_messages(*log_).value(), 0u);
}

TEST_F(TombstonesTest, PurgingGraveyardsForgetsEveryDeletion) {
  // A store without graveyards is no error and counts 0.
  EXPECT_EQ(purge_tombstone_graveyards(*log_).value(), 0u);
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(record(message_tombstoned(fmt::format("t{}", i), fmt::format("m{}", i), i)));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(record_chat(chat_tombstone(fmt::format("d{}", i), fmt::format("gone{}", i), i)));
  // A deleted chat whose deletion is still in its log; and one whose log names a chat the
  // graveyard already holds.
  write_text(log_path("late"), log_line(chat_tombstone("d9", "late", 9)));
  write_text(log_path("gone0"), log_line(chat_tombstone("d8", "gone0", 8)));
  // Five messages and four chats: gone0, gone1 and gone2 from the graveyard and "late" from its
  // log. The chat gone0 is found in both places and counted once.
  EXPECT_EQ(purge_tombstone_graveyards(*log_).value(), 9u);
  EXPECT_FALSE(stdfs::exists(dir_ / kChatGraveyardName));
  EXPECT_FALSE(stdfs::exists(dir_ / kMessageGraveyardName));
  EXPECT_FALSE(stdfs::exists(log_path("late")));
  EXPECT_TRUE(log_->tombstoned_chats.value.empty());
  EXPECT_TRUE(log_->tombstoned_messages.value.empty());
  // A formerly deleted message comes back with an event the store does not know.
  EXPECT_TRUE(event_log_append(*log_, message_created("e-new", "m1", 20)).value());
  // The deletion of m1 is forgotten, but the id t1 stays in known_event_ids, so that very event is
  // refused as a duplicate.
  EXPECT_FALSE(event_log_append(*log_, message_tombstoned("t1", "m1", 30)).value());  // still known
}

// Identifiers sharing a stem share a log, which may then hold the deletions of several: the
// chat counted is the one deleted first by clock, wherever its line stands.
TEST_F(TombstonesTest, PurgingCountsTheEarliestDeletionOfASharedLog) {
  ASSERT_TRUE(record_chat(chat_tombstone("d1", "a.b", 1)));
  // The later deletion stands first in the file. The graveyard already gives a.b, and the earliest
  // in the log is d5 for a:b at 5, hence 2 chats. Taking the first line, d9 for a.b, would give
  // only 1.
  write_text(log_path("a:b"),
             log_line(chat_tombstone("d9", "a.b", 9)) + log_line(chat_tombstone("d5", "a:b", 5)));
  EXPECT_EQ(purge_tombstone_graveyards(*log_).value(), 2u);
  EXPECT_FALSE(stdfs::exists(log_path("a.b")));
}

// Recording a tombstone of one chat while another chat's tombstones are dropped: both
// rewrite the message graveyard, and no record may be lost between a read and a rename.
TEST_F(TombstonesTest, TombstonesRecordedDuringDropsAreKept) {
  constexpr int kRounds = 100;
  std::thread dropper([&] {
    for (int i = 0; i < kRounds; ++i) {
      // The message id is new in every round, so the recording has to return true each time.
      EXPECT_TRUE(
          event_log_record_message_tombstone(
              *log_, message_tombstoned(fmt::format("d{}", i), fmt::format("m{}", i), i, "drop"))
              .value_or(false));
      EXPECT_TRUE(message_graveyard_drop_chat(*log_, "drop"));
    }
  });
  // Runs in the main thread alongside the dropper; both sides read and replace the same file. If a
  // drop read the file before one of these records was added and wrote it afterwards, the final
  // count would fall below 100.
  for (int i = 0; i < kRounds; ++i)
    EXPECT_TRUE(
        record(message_tombstoned(fmt::format("k{}", i), fmt::format("m{}", i), i, "keep")));
  dropper.join();
  auto records = message_graveyard_read(dir_.path()).value();
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kRounds));
  for (const MessageTombstoneRecord& r : records) EXPECT_EQ(r.chatId, "keep");
  // The set has to agree with the file: the 100 pairs of "keep" and none of "drop", whose last
  // round ended with a drop.
  EXPECT_EQ(log_->tombstoned_messages.value.size(), static_cast<std::size_t>(kRounds));
}

}  // namespace
}  // namespace vyr_core::storage
