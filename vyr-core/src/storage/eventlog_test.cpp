/*
 * Exercises the event store against real files in a temporary folder: events go in through append
 * or replace, and the checks compare the exact text of the logs and the message graveyard, the
 * identifiers held in memory and what a read gives back. A test that calls reopen() stands for a
 * restart, because the new store learns only what the files hold. Several tests write files or
 * fill the store's tables by hand first, to begin from damage, deletions or obstacles that plain
 * appends would not produce.
 */
#include "storage/eventlog.h"

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chat_log_events.h"
#include "log.h"
#include "storage/tombstones.h"
#include "temp_dir.h"

namespace vyr_core::storage {
namespace {

namespace stdfs = std::filesystem;
using testing::log_line;
using testing::make_event;
using testing::message_created;
using testing::message_payload;
using testing::message_tombstoned;
using testing::metadata_payload;
using testing::object_of;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The log target the expected warnings carry. The captures ask for this target at level warn, and
// the comparison is of the whole list, so one extra warning from the store fails the test.
constexpr std::string_view kTarget = "vyr_core::storage::eventlog";

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  // The new store is opened while the previous one is still alive, and the assignment then lets go
  // of the old one. A failed ASSERT leaves only this function: called from a test body, the test
  // would go on with the earlier store.
  void reopen() {
    auto opened = event_store_open(dir_.path());
    ASSERT_TRUE(opened) << opened.error().render();
    log_ = *opened;
  }
  stdfs::path log_path(std::string_view chat) const { return event_log_chat_path(*log_, chat); }
  // Takes the mutex itself, so it must not be called while the caller holds it: std::mutex is not
  // recursive.
  bool known(const std::string& id) {
    std::lock_guard lock(log_->known_event_ids.mutex);
    return log_->known_event_ids.value.contains(id);
  }
  // True means the event was stored, false that it was refused. An error also comes back as false,
  // but is recorded as a failure first, so EXPECT_FALSE(append(...)) cannot pass because of an I/O
  // error.
  bool append(const ChatEventWire& e) {
    auto r = event_log_append(*log_, e);
    EXPECT_TRUE(r) << r.error().render();
    return r.value_or(false);
  }
  // Identifiers in the order the read returns them, which is by stamp and not by position in the
  // file. A failed read fails the test and gives an empty list.
  std::vector<std::string> ids_of_chat(std::string_view chat) {
    std::vector<std::string> ids;
    auto events = event_log_read_chat(*log_, chat);
    if (!events) {
      ADD_FAILURE() << events.error().render();
      return ids;
    }
    for (const ChatEventWire& e : *events) ids.push_back(e.eventId);
    return ids;
  }

  // Declared before log_, so it is destroyed after it: the store closes its kept append handles
  // while the folder object still exists.
  TempDir dir_;
  std::shared_ptr<EventLog> log_;
};

TEST_F(EventLogTest, AppendWritesOneCompactLineAndStoresAnEventOnce) {
  ChatEventWire e = make_event("ChatMetadataChanged", "e1", "c1", 1000,
                               object_of("name", json::Value("Notes")), 2);
  e.profileId = "p1";
  e.profileName = "Work";
  EXPECT_TRUE(append(e));
  EXPECT_FALSE(append(e));
  // Compared as literal text and not through log_line, so a change in key order, spacing or the
  // place of the optional profile fields shows up here. Being the whole file, it also proves that
  // the second append wrote nothing.
  EXPECT_EQ(read_text(log_path("c1")),
            R"({"v":1,"type":"ChatMetadataChanged","eventId":"e1","hlc":{"physicalMs":1000,)"
            R"("logical":2,"nodeId":"dev-a"},"originDevice":"dev-a","chatId":"c1",)"
            R"("profileId":"p1","profileName":"Work","payload":{"name":"Notes"}})"
            "\n");
  // A store opened afterwards knows the stored event from its log.
  reopen();
  EXPECT_FALSE(append(e));
}

TEST_F(EventLogTest, EventsOfDeletedChatsAndMessagesAreRefused) {
  // Only the table in memory is filled, no graveyard file is written: the append must consult the
  // table.
  log_->tombstoned_chats.value.insert("gone");
  EXPECT_FALSE(append(message_created("e1", "m1", 1, "gone")));
  EXPECT_FALSE(stdfs::exists(log_path("gone")));
  EXPECT_FALSE(known("e1"));  // refused before its identifier was taken

  // The pair is chat first, then message. The edit below carries m1 in its payload, so the append
  // has to look there to find that the message is deleted.
  log_->tombstoned_messages.value.emplace("c1", "m1");
  ChatEventWire edit =
      make_event("MessageEdited", "e2", "c1", 2, message_payload("m1", "c1", "changed"));
  EXPECT_FALSE(append(edit));
  EXPECT_FALSE(stdfs::exists(log_path("c1")));
  EXPECT_TRUE(known("e2"));  // a suppression keeps it known
  // A payload whose "id" is not a string names no message, whatever its "messageId".
  json::Value payload = object_of("id", json::Value(7));
  payload.put("messageId", json::Value("m1"));
  EXPECT_TRUE(append(make_event("MessageCreated", "e3", "c1", 3, payload)));
}

TEST_F(EventLogTest, NewMessageTombstoneGoesToTheGraveyardAndScrubsTheLog) {
  ASSERT_TRUE(append(message_created("e1", "m1", 10)));
  ASSERT_TRUE(append(message_created("e2", "m2", 20)));
  ChatEventWire t = message_tombstoned("t1", "m1", 15);
  t.profileId = "p1";
  EXPECT_TRUE(append(t));
  // The creation of m1 is gone from the log and the tombstone is not in it either; e2 keeps its
  // line unchanged.
  EXPECT_EQ(read_text(log_path("c1")), log_line(message_created("e2", "m2", 20)));
  EXPECT_EQ(read_text(dir_ / kMessageGraveyardName),
            R"({"eventId":"t1","hlc":{"physicalMs":15,"logical":0,"nodeId":"dev-a"},)"
            R"("originDevice":"dev-a","chatId":"c1","profileId":"p1","profileName":"",)"
            R"("messageId":"m1"})"
            "\n");
  // t1 comes from the graveyard and is merged by stamp: 15 sorts before the 20 of e2.
  EXPECT_EQ(ids_of_chat("c1"), (std::vector<std::string>{"t1", "e2"}));

  EXPECT_FALSE(append(t));                                   // the same event
  EXPECT_FALSE(append(message_tombstoned("t2", "m1", 30)));  // another deletion of m1
  ChatEventWire no_id =
      make_event("MessageTombstoned", "t3", "c1", 40, object_of("messageId", json::Value(5)));
  // A messageId of 5 is not a string, so there is no message to delete. Nothing is stored, yet the
  // identifier stays known, as for other suppressed events.
  EXPECT_FALSE(append(no_id));
  EXPECT_TRUE(known("t3"));
  EXPECT_FALSE(append(message_created("e9", "m1", 50)));  // m1 cannot come back
  EXPECT_EQ(read_text(log_path("c1")), log_line(message_created("e2", "m2", 20)));
}

// Disk damage in the middle of a log costs only the damaged line: the reads and the open's
// index skip it like a line that does not parse, so a redelivery of the events after it is
// not stored a second time.
TEST_F(EventLogTest, LineThatIsNotUtf8IsSkippedByReadsAndTheIndex) {
  const ChatEventWire e1 = message_created("e1", "m1", 1);
  const ChatEventWire e2 = message_created("e2", "m2", 2);
  const ChatEventWire e3 = message_created("e3", "m3", 3);
  std::string damaged = log_line(e2);
  // find gives the position of the opening quote, so +1 hits the m of m2. The byte 0xff occurs
  // nowhere in valid UTF-8, while the line feed and the JSON around it stay intact: exactly one
  // line is damaged.
  damaged[damaged.find("\"m2\"") + 1] = '\xff';
  const std::string content = log_line(e1) + damaged + log_line(e3);
  write_text(log_path("c1"), content);
  // Reopened before the capture starts, so that whatever the open logs about the same line is not
  // counted among the warnings of the read.
  reopen();
  log::Capture cap;
  EXPECT_EQ(ids_of_chat("c1"), (std::vector<std::string>{"e1", "e3"}));
  EXPECT_EQ(cap.texts(kTarget, log::Level::warn),
            std::vector<std::string>{fmt::format(
                "skipping malformed event in {} line 2: stream did not contain valid UTF-8",
                log_path("c1").string())});

  EXPECT_FALSE(append(e1));
  EXPECT_FALSE(append(e3));
  // Both redeliveries were recognised from the index, so the file is still byte for byte what was
  // written, damaged line included.
  EXPECT_EQ(read_text(log_path("c1")), content);
  // The damaged event is unknown, as an unparsable line's is: its redelivery restores it.
  EXPECT_TRUE(append(e2));
  // e2 now stands last in the file, after e3, but its stamp 2 puts it between 1 and 3 in the read.
  EXPECT_EQ(ids_of_chat("c1"), (std::vector<std::string>{"e1", "e2", "e3"}));
}

TEST_F(EventLogTest, OpenKnowsTheEventsOfTheLinesThatRead) {
  ChatEventWire v2 = message_created("e2", "m2", 2);
  v2.v = 2;  // not returned by reads, but stored: a redelivery is a duplicate
  // Cutting from the comma before the payload and closing the object leaves valid JSON that lacks
  // a required field, so it fails as an event and not as JSON.
  std::string no_payload = log_line(message_created("e3", "m3", 3));
  no_payload.replace(no_payload.find(",\"payload\""), std::string::npos, "}\n");
  // The 10 skips the text "payload": with its quotes and colon, so the nested arrays become the
  // payload's value. 127 arrays inside the event object make 128 levels.
  std::string too_deep = log_line(message_created("e4", "m4", 4));
  too_deep.replace(too_deep.find("\"payload\":") + 10, std::string::npos,
                   std::string(127, '[') + std::string(127, ']') + "}\n");
  ASSERT_FALSE(chat_event_wire_parse_line(too_deep));  // one level past the limit
  write_text(log_path("c1"), log_line(message_created("e1", "m1", 1)) + log_line(v2) + "  \n" +
                                 no_payload + too_deep);
  reopen();
  std::lock_guard lock(log_->known_event_ids.mutex);
  // The whole set is compared, which also shows that e3, e4 and the line of two blanks added
  // nothing.
  EXPECT_EQ(log_->known_event_ids.value, (std::unordered_set<std::string>{"e1", "e2"}));
}

TEST_F(EventLogTest, ReadChatMergesGraveyardTombstonesInHlcOrder) {
  ASSERT_TRUE(append(message_created("e3", "m3", 30)));
  ASSERT_TRUE(append(message_created("e1", "m1", 10)));
  ASSERT_TRUE(append(message_created("e2a", "m2", 20)));
  ASSERT_TRUE(append(message_created("e2b", "m9", 20)));  // same stamp: file order
  // Written straight to the file while the store is open and without telling it, so the tombstones
  // below can only come from the read looking at the graveyard on disk.
  ASSERT_TRUE(message_graveyard_write(
      dir_.path(),
      std::vector<MessageTombstoneRecord>{
          message_tombstone_record_from_event(message_tombstoned("t1", "m7", 20), "m7"),
          message_tombstone_record_from_event(message_tombstoned("e1", "m8", 5), "m8"),
          message_tombstone_record_from_event(message_tombstoned("t2", "m6", 1, "C1"), "m6"),
      }));
  // t1 ties with e2a and e2b and comes after them; e1 is in the log, so only once; t2
  // belongs to another chat (compared exactly).
  EXPECT_EQ(ids_of_chat("c1"), (std::vector<std::string>{"e1", "e2a", "e2b", "t1", "e3"}));
  EXPECT_EQ(event_log_latest_hlc_of_chat(*log_, "c1").value(), (HlcTimestamp{30, 0, "dev-a"}));

  // A chat without a log: its graveyard tombstones only, and no file appears.
  EXPECT_EQ(ids_of_chat("C1"), (std::vector<std::string>{"t2"}));
  EXPECT_FALSE(stdfs::exists(log_path("C1")));
  EXPECT_EQ(event_log_latest_hlc_of_chat(*log_, "none").value(), std::nullopt);
}

TEST_F(EventLogTest, ReplaceRecordsTombstonesFiltersDeletedMessagesAndKnowsWrittenEvents) {
  // The tombstone stands before the creation of the message it deletes, and m2 is unaffected: of
  // three events, one goes to the graveyard, one is dropped and one is written.
  std::vector<ChatEventWire> events = {message_tombstoned("t1", "m1", 5),
                                       message_created("e1", "m1", 1),
                                       message_created("e2", "m2", 2)};
  ASSERT_TRUE(event_log_replace_chat(*log_, "c1", events));
  EXPECT_EQ(read_text(log_path("c1")), log_line(message_created("e2", "m2", 2)));
  EXPECT_EQ(message_graveyard_read(dir_.path()).value().at(0).messageId, "m1");
  // The rewrite goes through this temporary file; after the rename none may be left.
  EXPECT_FALSE(stdfs::exists(dir_ / "c1.ndjson.tmp"));
  // A redelivery of a restored event is not appended a second time.
  EXPECT_FALSE(append(message_created("e2", "m2", 2)));

  // Replacing with no events leaves an empty log, not a missing one, so c2 is still listed and the
  // count is 2.
  ASSERT_TRUE(event_log_replace_chat(*log_, "c2", {}));
  EXPECT_EQ(read_text(log_path("c2")), "");
  EXPECT_EQ(event_log_list_chat_ids(*log_).value().size(), 2u);
}

TEST_F(EventLogTest, FailedRewriteLeavesTheLogAsItWas) {
  ASSERT_TRUE(append(message_created("e1", "m1", 1)));
  // A directory under the temporary name makes its creation fail whatever the user's permissions,
  // before the real log is replaced.
  stdfs::create_directory(dir_ / "c1.ndjson.tmp");
  auto r = event_log_replace_chat(*log_, "c1", std::vector{message_created("e2", "m2", 2)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(),
            fmt::format("create {}: Is a directory", (dir_ / "c1.ndjson.tmp").string()));
  EXPECT_EQ(read_text(log_path("c1")), log_line(message_created("e1", "m1", 1)));
}

TEST_F(EventLogTest, ListsLogStemsOnly) {
  // None but the last may be listed: the others have a further suffix, the wrong case, another
  // extension, no extension, or a stem that is not UTF-8.
  for (const char* name : {"x.ndjson.tmp", "x.NDJSON", "chat-tombstones.graveyard", "plain",
                           "bad\xff.ndjson", "ok.ndjson"})
    write_text(dir_ / name, "");
  ASSERT_TRUE(append(message_created("e1", "m1", 1, "a.b")));
  auto ids = event_log_list_chat_ids(*log_).value();
  // A directory is listed in no particular order, so the result is sorted before the comparison.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a_b", "ok"}));
  // A stem addresses the same file as the identifier it came from.
  EXPECT_EQ(ids_of_chat("a_b"), (std::vector<std::string>{"e1"}));
}

TEST(EventStoreOpen, CreatesTheFolderOrSaysWhyNot) {
  TempDir dir;
  auto log = event_store_open(dir / "x" / "y" / "events");
  ASSERT_TRUE(log);
  EXPECT_TRUE(stdfs::is_directory(dir / "x" / "y" / "events"));
  EXPECT_TRUE((*log)->known_event_ids.value.empty());

  // A regular file where a parent folder is needed cannot be turned into one, so the open must
  // fail and name the full path asked for.
  write_text(dir / "file", "");
  auto blocked = event_store_open(dir / "file" / "events");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().render(),
            fmt::format("create {}: Not a directory", (dir / "file" / "events").string()));
}

// A failed write must not leave the event's identifier known: a redelivery is stored.
TEST_F(EventLogTest, FailedAppendForgetsTheIdentifier) {
  // The obstacle is a directory placed where the append needs a file: the log itself for a plain
  // event, the graveyard's temporary file for a tombstone.
  struct Case {
    ChatEventWire event;
    stdfs::path obstacle;
    std::string error;
  } cases[] = {
      {message_created("e1", "m1", 1), log_path("c1"),
       fmt::format("open {}: Is a directory", log_path("c1").string())},
      {message_tombstoned("t1", "m1", 2), dir_ / "message-tombstones.graveyard.tmp",
       "Is a directory"},
  };
  // The order of the cases matters: once the tombstone has deleted m1, an append of e1 would be
  // refused.
  for (const Case& c : cases) {
    stdfs::create_directory(c.obstacle);
    auto r = event_log_append(*log_, c.event);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), c.error);
    EXPECT_FALSE(known(c.event.eventId));
    stdfs::remove(c.obstacle);
    // The same event again, with the obstacle gone: it would be refused as a duplicate had the
    // failed attempt left its identifier known.
    EXPECT_TRUE(append(c.event));
  }
}

// A crash during an append leaves a torn last line; the next append repairs it first.
TEST_F(EventLogTest, TornLastLineIsRepairedBeforeTheNextAppend) {
  std::string whole = log_line(message_created("e1", "m1", 1));
  std::string unterminated = log_line(message_created("e2", "m2", 2));
  // Drops only the line feed, so the last line is a complete event and must be kept and
  // terminated. The other cases end in fragments that are cut, one of them two bytes of a
  // three-byte character.
  unterminated.pop_back();
  struct Case {
    std::string before;
    std::string kept;  // what remains of `before`
    std::string warning;
  } cases[] = {
      {whole + whole.substr(0, 40), whole, "cutting a torn last line of 40 bytes from {}"},
      {whole.substr(0, 17), "", "cutting a torn last line of 17 bytes from {}"},
      {whole + "\xe2\x82", whole, "cutting a torn last line of 2 bytes from {}"},
      {whole + unterminated, whole + unterminated + "\n",
       "completing the unterminated last line of {}"},
  };
  ChatEventWire next = message_created("e3", "m3", 3);
  for (const Case& c : cases) {
    // The store is not reopened between cases, so the repair has to come from the append, which
    // must look at the end of the file as it is now.
    write_text(log_path("c1"), c.before);
    log::Capture cap;
    ASSERT_TRUE(event_log_append(*log_, next));
    EXPECT_EQ(read_text(log_path("c1")), c.kept + log_line(next));
    EXPECT_EQ(
        cap.texts(kTarget, log::Level::warn),
        std::vector<std::string>{fmt::format(fmt::runtime(c.warning), log_path("c1").string())});
    std::lock_guard lock(log_->known_event_ids.mutex);
    // Every case appends the same e3; without forgetting it, the next append would be refused as a
    // duplicate and repair nothing that the test could see.
    log_->known_event_ids.value.erase("e3");
  }
}

}  // namespace
}  // namespace vyr_core::storage
