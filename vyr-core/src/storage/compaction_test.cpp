/*
 * Checks compaction at two levels. The table test gives small event lists to compact_chat_events
 * and compares the identifiers that remain. The others write whole logs into a temporary store,
 * run compact_event_logs once, and look at the files, the graveyards and the captured log
 * messages. Log sizes are chosen around kCompactionThreshold, 2000 events, because a shorter log
 * without a chat deletion must be left alone.
 */
#include "storage/compaction.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chat_log_events.h"
#include "log.h"
#include "storage/eventlog.h"
#include "storage/tombstones.h"
#include "temp_dir.h"

namespace vyr_core::storage {
namespace {

namespace stdfs = std::filesystem;
using testing::log_line;
using testing::make_event;
using testing::message_payload;
using testing::metadata_payload;
using testing::object_of;
using testing::read_text;
using testing::TempDir;
using testing::tombstone_payload;
using testing::write_text;

// Must equal the target compaction.cpp logs under, or the captures would find nothing.
constexpr std::string_view kCompactionTarget = "vyr_core::storage::compaction";

// Event builders whose stamp is `ms` and whose identifier is `id`.
ChatEventWire create(std::string_view id, std::string_view message, std::int64_t ms,
                     std::optional<std::string> author = std::nullopt) {
  // The event's identifier doubles as the message text, so versions of one message differ. Without
  // an author, the latest version makes compaction keep the message's first creation too.
  return make_event("MessageCreated", id, "c1", ms, message_payload(message, "c1", id, author));
}
ChatEventWire edit(std::string_view id, std::string_view message, std::int64_t ms,
                   std::optional<std::string> author = std::nullopt) {
  return make_event("MessageEdited", id, "c1", ms, message_payload(message, "c1", id, author));
}
ChatEventWire remove(std::string_view id, std::string_view message, std::int64_t ms) {
  return make_event("MessageTombstoned", id, "c1", ms, tombstone_payload(message));
}
ChatEventWire metadata(std::string_view id, std::int64_t ms, bool is_protected = false) {
  return make_event("ChatMetadataChanged", id, "c1", ms,
                    metadata_payload("c1", "Notes", is_protected));
}
// The default empty object reads neither as chat metadata nor as a message, which the cases for
// unreadable payloads rely on.
ChatEventWire of_kind(std::string_view kind, std::string_view id, std::int64_t ms,
                      json::Value payload = json::Value::object()) {
  return make_event(kind, id, "c1", ms, std::move(payload));
}
// The "enc" member alone makes fold_message_key give up, so such an event is kept on its own.
json::Value sealed() {
  json::Value p = object_of("enc", json::Value("AES-256-GCM"));
  p.put("ct", json::Value("AAAA"));
  return p;
}

// Tells a file rewritten through a rename from one left alone.
ino_t inode_of(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

std::vector<std::string> ids(const std::vector<ChatEventWire>& events) {
  std::vector<std::string> out;
  for (const ChatEventWire& e : events) out.push_back(e.eventId);
  return out;
}

// Each case gives its events in any order and expects identifiers in HLC order. In the first, e3
// is the latest version of m1 and names no author, so e1 stays with it, while e2 and the older md1
// go. In the deletion case e5 is stamped after the deletion t2 and is dropped all the same, and t3
// stays although no event of its message is present.
TEST(CompactChatEvents, KeepsWhatRebuildingTheChatUses) {
  // Superseded by e6 in the last case, where it survives only as the latest event with a profile.
  ChatEventWire profiled = edit("p", "m1", 5);
  profiled.profileId = "work";
  struct Case {
    std::string name;
    std::vector<ChatEventWire> events;  // in any order
    std::vector<std::string> kept;      // in HLC order
  } cases[] = {
      {"creation kept beside an edit without author",
       {edit("e3", "m1", 3), create("e1", "m1", 1), edit("e2", "m1", 2), metadata("md1", 0),
        metadata("md2", 9)},
       {"e1", "e3", "md2"}},
      {"an edit naming its author stands alone",
       {create("e1", "m1", 1), edit("e2", "m1", 2, "dev-b")},
       {"e2"}},
      {"a deleted message keeps only its latest deletion",
       {create("e1", "m1", 1), edit("e2", "m1", 2), remove("t1", "m1", 3), remove("t2", "m1", 4),
        edit("e5", "m1", 5), remove("t3", "bad", 6)},
       {"t2", "t3"}},
      {"unknown kinds and sealed payloads each stand alone",
       {of_kind("Reaction", "u1", 1), of_kind("Reaction", "u2", 2),
        of_kind("MessageCreated", "s1", 3, sealed()), of_kind("MessageEdited", "s2", 4, sealed())},
       {"u1", "u2", "s1", "s2"}},
      {"the earliest chat deletion alone",
       {create("e1", "m1", 1), of_kind("ChatTombstoned", "d2", 3),
        of_kind("ChatTombstoned", "d1", 2)},
       {"d1"}},
      // The newest metadata decides protection; the newest readable one is the metadata.
      {"unreadable newest metadata",
       {metadata("md1", 1), metadata("md2", 2), of_kind("ChatMetadataChanged", "md3", 3)},
       {"md2", "md3"}},
      // An edit the fold cannot read leaves the message as it was: that version stays.
      {"unreadable newest version",
       {create("e1", "m1", 1), edit("e2", "m1", 2),
        of_kind("MessageEdited", "e3", 3, object_of("id", json::Value("m1")))},
       {"e1", "e2", "e3"}},
      // In a protected chat a plain payload shows as a placeholder of its own.
      {"plain events of a protected chat",
       {metadata("md1", 0, true), create("e1", "m1", 1), edit("e2", "m1", 2)},
       {"md1", "e1", "e2"}},
      // The chat's profile comes from its newest event that has one.
      {"newest profiled event", {profiled, edit("e6", "m1", 6, "dev-a")}, {"p", "e6"}},
  };
  for (const Case& c : cases) {
    std::vector<ChatEventWire> before = c.events;
    EXPECT_EQ(ids(compact_chat_events(c.events)), c.kept) << c.name;
    // The result must be made of copies; taking payloads out of the input would show here.
    EXPECT_EQ(c.events, before) << c.name;
  }
}

class CompactEventLogsTest : public ::testing::Test {
 protected:
  // The folder is still empty at this point, so the open has no summary of logs written later and
  // compaction reads them in full. A test that needs summaries opens the store again after
  // writing.
  void SetUp() override { log_ = event_store_open(dir_.path()).value(); }
  stdfs::path log_path(std::string_view chat) { return event_log_chat_path(*log_, chat); }
  // A log of `n` creations of distinct messages, then `tail`.
  std::string distinct_messages(int n, std::string_view tail = {}) {
    std::string text;
    // Every message has a single version, so compaction has nothing to drop from these lines
    // alone.
    for (int i = 0; i < n; ++i)
      text += log_line(create(fmt::format("e{}", i), fmt::format("m{}", i), i));
    text += tail;
    return text;
  }

  // Declared before log_ so that the folder outlives the store.
  TempDir dir_;
  std::shared_ptr<EventLog> log_;
};

// The log "short" has 1998 + 1 = 1999 events, one below the threshold. The log "distinct" reaches
// 2000, but all are kept, so it is not rewritten. The log "edits" has 1 + 2000 events of one
// message and shrinks to its creation and last edit.
TEST_F(CompactEventLogsTest, OnlyLongLogsThatShrinkAreRewritten) {
  std::string edits = log_line(create("first", "m0", 10'000));
  // No edit names an author, which is why the creation has to survive beside the last one.
  for (int i = 1; i <= 2000; ++i)
    edits += log_line(edit(fmt::format("edit{}", i), "m0", 10'000 + i));
  write_text(log_path("short"), distinct_messages(1998, log_line(edit("x", "m1", 9000))));
  write_text(log_path("distinct"), distinct_messages(2000));
  write_text(log_path("edits"), edits);
  const std::string short_log = read_text(log_path("short"));
  const ino_t short_inode = inode_of(log_path("short"));
  const ino_t distinct_inode = inode_of(log_path("distinct"));

  log::Capture cap;
  compact_event_logs(*log_);
  EXPECT_EQ(read_text(log_path("short")), short_log);
  EXPECT_EQ(inode_of(log_path("short")), short_inode);
  EXPECT_EQ(read_text(log_path("distinct")), distinct_messages(2000));
  // The content would be the same after a needless rewrite; only the inode shows that none took
  // place.
  EXPECT_EQ(inode_of(log_path("distinct")), distinct_inode);
  EXPECT_EQ(read_text(log_path("edits")),
            log_line(create("first", "m0", 10'000)) + log_line(edit("edit2000", "m0", 12'000)));
  // The single entry also shows that nothing was reported for the other two logs.
  EXPECT_EQ(cap.texts(kCompactionTarget, log::Level::info),
            std::vector<std::string>{"compacted chat edits: 2001 → 2 events"});
}

// Logs the open has read are sized with their graveyard records, and read again when they
// changed since the open.
TEST_F(CompactEventLogsTest, LogsReadByTheOpenCompactAsAnyOther) {
  // Only a run starting at 1 begins with the creation, so a second run can continue the first, as
  // "grown" does below.
  auto edits_of_m0 = [](int n, int from = 1) {
    std::string text = from == 1 ? log_line(create("first", "m0", 10'000)) : "";
    for (int i = from; i < from + n; ++i)
      text += log_line(edit(fmt::format("edit{}", i), "m0", 10'000 + i));
    return text;
  };
  write_text(log_path("c1"), edits_of_m0(1998));  // 1999 events and a graveyard record
  // The same 1999 events as c1 but no graveyard record, so it stays one below the threshold.
  write_text(log_path("short"), edits_of_m0(1998));
  write_text(log_path("grown"), edits_of_m0(1000));
  write_text(log_path("deleted"),
             log_line(make_event("ChatTombstoned", "d1", "deleted", 7, json::Value::object())));
  // The deletion names chat c1 and so counts for that log alone: 1999 + 1 = 2000 reaches the
  // threshold.
  ASSERT_TRUE(event_log_record_message_tombstone(*log_, remove("t1", "gone", 1)).value());
  // This open finds the logs in place and summarises them, which lets compaction judge a log
  // without reading it.
  log_ = event_store_open(dir_.path()).value();
  // The size no longer matches the summary of 1001 events, so the log is read again and found to
  // hold 2001. Relying on the old count would leave it uncompacted.
  write_text(log_path("grown"), edits_of_m0(1000) + edits_of_m0(1000, 1001));
  const ino_t short_inode = inode_of(log_path("short"));

  log::Capture cap;
  compact_event_logs(*log_);
  std::vector<std::string> infos = cap.texts(kCompactionTarget, log::Level::info);
  // The logs are visited in listing order, which is not fixed, so the messages are sorted before
  // comparing.
  std::sort(infos.begin(), infos.end());
  EXPECT_EQ(infos, (std::vector<std::string>{"compacted chat c1: 2000 → 3 events",
                                             "compacted chat grown: 2001 → 2 events"}));
  // The third event of the result, the deletion t1, lives in the graveyard and is not written back
  // to the log.
  EXPECT_EQ(read_text(log_path("c1")),
            log_line(create("first", "m0", 10'000)) + log_line(edit("edit1998", "m0", 11'998)));
  EXPECT_EQ(inode_of(log_path("short")), short_inode);
  // One event is far below the threshold, but a chat deletion is handled before the size is looked
  // at.
  EXPECT_FALSE(stdfs::exists(log_path("deleted")));
}

// The 2002 events lose the creation and the edit of m1, which leaves 1999 creations and the
// deletion. Since that is shorter, the log is rewritten, and the deletion goes to the message
// graveyard instead of the file.
TEST_F(CompactEventLogsTest, DeletedMessagesEndInTheGraveyard) {
  write_text(log_path("c1"), distinct_messages(2000, log_line(edit("x1", "m1", 5000)) +
                                                         log_line(remove("t1", "m1", 5001))));
  compact_event_logs(*log_);
  auto records = message_graveyard_read(dir_.path()).value();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].messageId, "m1");
  std::string compacted = read_text(log_path("c1"));
  // The quotes are part of the search, so "m10" or "m100" does not match.
  EXPECT_EQ(compacted.find("\"m1\""), std::string::npos);
  EXPECT_EQ(compacted.find("MessageTombstoned"), std::string::npos);
  EXPECT_EQ(event_log_read_chat(*log_, "c1").value().size(), 2000u);  // 1999 + the deletion
}

// Both deletions carry the stamp 7, and on such a tie the later one in the log is archived, hence
// d2. This differs from compact_chat_events, which returns the earliest.
TEST_F(CompactEventLogsTest, DeletedChatsMoveToTheChatGraveyard) {
  ChatEventWire first = of_kind("ChatTombstoned", "d1", 7);
  ChatEventWire second = of_kind("ChatTombstoned", "d2", 7);
  write_text(log_path("c1"), log_line(create("e1", "m1", 1)) + log_line(first) + log_line(second));
  compact_event_logs(*log_);
  EXPECT_FALSE(stdfs::exists(log_path("c1")));
  EXPECT_EQ(ids(chat_graveyard_read(*log_).value()), std::vector<std::string>{"d2"});
  // The append succeeds as a call but reports false: a chat in the graveyard takes no new event,
  // even one stamped 8, after the deletion.
  EXPECT_FALSE(event_log_append(*log_, create("e2", "m2", 8)).value());
}

TEST_F(CompactEventLogsTest, AFailedArchiveIsLoggedAndTheLogStays) {
  write_text(log_path("c1"), log_line(of_kind("ChatTombstoned", "d1", 7)));
  // A folder at the path of the graveyard's temporary file makes opening that file for writing
  // fail, and with it the archiving.
  stdfs::create_directory(dir_ / "chat-tombstones.graveyard.tmp");
  log::Capture cap;
  compact_event_logs(*log_);
  // The log holds the only record of the deletion until the graveyard has it, so it may go only
  // after a successful archive.
  EXPECT_TRUE(stdfs::exists(log_path("c1")));
  EXPECT_EQ(cap.texts(kCompactionTarget, log::Level::warn),
            std::vector<std::string>{"graveyard archive failed for c1: Is a directory"});
}

}  // namespace
}  // namespace vyr_core::storage
