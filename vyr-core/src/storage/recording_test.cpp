/*
 * Records events into a real event log in a temporary directory, with fake senders that keep what
 * they are given and a wall clock set by hand. The fixture joins these into one Recorder, so a
 * test records through it and then compares the log file, the two sent lists or the clock's last
 * stamp. Retention selection is tested without the fixture, since it needs only metadata, messages
 * and a time.
 */
#include "storage/recording.h"

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chat_log_events.h"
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
using testing::text_message;
using testing::tombstone_payload;

// Keeps a copy before answering, so `sent` fills even while `subscribed` is false; the flag
// changes only the return value.
struct FakeBus : EventBusSender {
  bool send(const ChatEventWire& event) override {
    sent.push_back(event);
    return subscribed;
  }
  bool subscribed = true;
  std::vector<ChatEventWire> sent;
};

struct FakeSyncEvents : SyncEventSender {
  bool send_event_authored(const std::string& chat_id, const std::string& event_id) override {
    // Joined as chat/event, so one comparison of the list checks both ids and the order of the
    // sends.
    sent.push_back(chat_id + "/" + event_id);
    return subscribed;
  }
  bool subscribed = true;
  std::vector<std::string> sent;
};

class RecordingTest : public ::testing::Test {
 protected:
  Result<ChatEventWire> record(std::string_view chat, ChatEventKind kind, json::Value payload) {
    return record_local_event(recorder_, "dev-a", chat, kind, std::move(payload), "p1", "Work");
  }
  // A missing log and an empty one both give empty text; a test that must tell them apart has to
  // ask the file system.
  std::string log_text(std::string_view chat) {
    stdfs::path p = event_log_chat_path(*log_, chat);
    return stdfs::exists(p) ? read_text(p) : "";
  }

  // The order of these members matters: the log opens inside dir_, and recorder_ holds references
  // to the clocks, the log and the fakes, so they must be constructed before it and outlive it.
  TempDir dir_;
  std::shared_ptr<EventLog> log_ = event_store_open(dir_.path()).value();
  HlcClock clock_{"dev-a", std::nullopt};
  ManualClock wall_{1'700'000'000'000};
  FakeBus bus_;
  FakeSyncEvents sync_events_;
  Recorder recorder_{clock_, *log_, bus_, sync_events_, wall_};
};

TEST_F(RecordingTest, StoresThenAnnouncesAStampedEvent) {
  auto first = record("c1", ChatEventKind::MessageCreated, message_payload("m1", "c1", "hi"));
  ASSERT_TRUE(first) << first.error().render();
  auto second = record("c1", ChatEventKind::MessageEdited, message_payload("m1", "c1", "ho"));
  ASSERT_TRUE(second) << second.error().render();

  const std::string& id = first->eventId;
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 13, 18 and 23. Index 14 holds the
  // version digit and index 19 the variant, whose top two bits 10 allow only 8, 9, a or b.
  for (std::size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[dash], '-');
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos);
  EXPECT_NE(first->eventId, second->eventId);

  ChatEventWire want =
      make_event("MessageCreated", id, "c1", wall_.wall_ms(), message_payload("m1", "c1", "hi"));
  want.profileId = "p1";
  want.profileName = "Work";
  EXPECT_EQ(*first, want);
  // The wall clock was not moved between the two records, so the counter alone orders the edit
  // after the creation.
  EXPECT_EQ(second->hlc, (HlcTimestamp{wall_.wall_ms(), 1, "dev-a"}));  // same ms
  EXPECT_EQ(log_text("c1"), log_line(*first) + log_line(*second));
  EXPECT_EQ(bus_.sent, (std::vector<ChatEventWire>{*first, *second}));
  EXPECT_EQ(sync_events_.sent,
            (std::vector<std::string>{"c1/" + first->eventId, "c1/" + second->eventId}));
}

TEST_F(RecordingTest, WithoutSubscribersTheEventIsStoredAllTheSame) {
  // Both senders now answer false; record_local_event ignores those answers, so neither its result
  // nor the log line may change.
  bus_.subscribed = false;
  sync_events_.subscribed = false;
  auto e = record("c1", ChatEventKind::ChatMetadataChanged, metadata_payload("c1", "Notes"));
  ASSERT_TRUE(e) << e.error().render();
  EXPECT_EQ(log_text("c1"), log_line(*e));
}

TEST_F(RecordingTest, ADeletionIsAnnouncedThoughTheLogGainsNoLine) {
  // The append has to report the deletion as taken for it to be announced, even though the chat's
  // log stays empty.
  auto e = record("c1", ChatEventKind::MessageTombstoned, tombstone_payload("m1"));
  ASSERT_TRUE(e) << e.error().render();
  EXPECT_EQ(log_text("c1"), "");
  EXPECT_EQ(bus_.sent.size(), 1u);
  EXPECT_EQ(sync_events_.sent.size(), 1u);
}

TEST_F(RecordingTest, EventsRefusedByADeletionAreNeitherStoredNorAnnounced) {
  // Prepares the refusals: m1 is deleted by a real recording, while the chat "gone" is put
  // straight into the log's set of deleted chats. The deletion of m1 is itself announced, so the
  // fakes are emptied before the cases run.
  ASSERT_TRUE(record("c1", ChatEventKind::MessageTombstoned, tombstone_payload("m1")));
  log_->tombstoned_chats.value.insert("gone");
  bus_.sent.clear();
  sync_events_.sent.clear();
  // In order: an event for a deleted chat, an edit of a deleted message, a second deletion of the
  // same message, and a deletion whose messageId is a number and so names no message.
  struct Case {
    std::string_view chat;
    ChatEventKind kind;
    json::Value payload;
  } cases[] = {
      {"gone", ChatEventKind::MessageCreated, message_payload("m9", "gone", "x")},
      {"c1", ChatEventKind::MessageEdited, message_payload("m1", "c1", "back")},
      {"c1", ChatEventKind::MessageTombstoned, tombstone_payload("m1")},
      {"c1", ChatEventKind::MessageTombstoned, object_of("messageId", json::Value(1))},
  };
  for (const Case& c : cases) {
    auto stamp_before = clock_.last();
    auto e = record(c.chat, c.kind, c.payload);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().render(), "event suppressed by an existing deletion tombstone");
    EXPECT_NE(clock_.last(), stamp_before);  // the clock has moved on all the same
  }
  EXPECT_EQ(log_text("c1"), "");
  EXPECT_FALSE(stdfs::exists(event_log_chat_path(*log_, "gone")));
  EXPECT_TRUE(bus_.sent.empty());
  EXPECT_TRUE(sync_events_.sent.empty());
}

TEST_F(RecordingTest, AStoreErrorIsReturnedUnchanged) {
  // A directory in place of the log file makes the open fail even for root, which taking away
  // permissions would not.
  stdfs::create_directory(event_log_chat_path(*log_, "c1"));
  auto e = record("c1", ChatEventKind::MessageCreated, message_payload("m1", "c1", "hi"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().render(),
            fmt::format("open {}: Is a directory", event_log_chat_path(*log_, "c1").string()));
  EXPECT_TRUE(bus_.sent.empty());
}

TEST_F(RecordingTest, InChatTakesTheProfileOfTheNewestEventThatHasOne) {
  auto record_in_chat = [&] {
    return record_local_event_in_chat(recorder_, "dev-a", "c1", ChatEventKind::MessageCreated,
                                      message_payload("m", "c1", "x"));
  };
  auto first = record_in_chat();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->profileId, "");
  EXPECT_EQ(first->profileName, "");

  // Both events are appended directly, with stamps far older than that of the event recorded
  // above. Of the three only e1 has a profileId, so the lookup must pass over newer events without
  // one.
  ChatEventWire profiled = make_event("ChatMetadataChanged", "e1", "c1", 1, json::Value::object());
  profiled.profileId = "p2";  // its name is empty, and stays so
  ChatEventWire unprofiled =
      make_event("ChatMetadataChanged", "e2", "c1", 2, json::Value::object());
  ASSERT_TRUE(event_log_append(*log_, profiled).value());
  ASSERT_TRUE(event_log_append(*log_, unprofiled).value());
  auto second = record_in_chat();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->profileId, "p2");
  EXPECT_EQ(second->profileName, "");
}

TEST(RetentionExpiredMessageIds, ExpiresOldUnstarredMessagesWithoutPendingReminders) {
  constexpr std::int64_t kNow = 10 * 86'400'000LL;
  // Day 10 less 2 days of retention: 864'000'000 - 172'800'000 = 691'200'000.
  const std::int64_t cutoff = kNow - 2 * 86'400'000LL;
  auto message = [](std::string id, std::int64_t created, bool starred = false,
                    std::optional<std::int64_t> reminder = std::nullopt) {
    Message m = text_message(id, "c1", "x", created);
    m.isStarred = starred;
    m.reminderAt = reminder;
    return m;
  };
  // The starred message and the two with reminders are created at 0, well before the cutoff, so
  // only the star or the reminder can spare them. The other messages test age alone, with
  // "at-cutoff" and "older" one millisecond apart on either side of the limit.
  std::vector<Message> messages = {
      message("at-cutoff", cutoff),
      message("older", cutoff - 1),
      message("starred", 0, true),
      message("reminder-later", 0, false, kNow + 1),
      message("reminder-now", 0, false, kNow),
      message("new", kNow),
  };
  ChatMetadata md;
  EXPECT_TRUE(retention_expired_message_ids(md, messages, kNow).empty());
  // Zero days turns retention off; it does not make everything expire at once.
  md.retentionDays = 0;
  EXPECT_TRUE(retention_expired_message_ids(md, messages, kNow).empty());
  md.retentionDays = 2;
  EXPECT_EQ(retention_expired_message_ids(md, messages, kNow),
            (std::vector<std::string>{"older", "reminder-now"}));
  // The cut-off saturates instead of wrapping to the far future.
  md.retentionDays = std::numeric_limits<std::uint32_t>::max();
  const std::int64_t kEarliest = std::numeric_limits<std::int64_t>::min();
  // With now = kEarliest + 1 the cutoff stops at kEarliest, and the strict comparison then keeps a
  // message created at that very value.
  std::vector<Message> ancient = {message("ancient", kEarliest)};
  EXPECT_TRUE(retention_expired_message_ids(md, ancient, kEarliest + 1).empty());
}

}  // namespace
}  // namespace vyr_core::storage
