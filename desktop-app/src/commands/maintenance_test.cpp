/*
 * Tests the retention sweep and the two deletion commands against real chat logs. Chats with old
 * messages are written straight into the event log, since messages sent through the commands are
 * dated now; where a chat must be made by the commands, the sweep is called directly with a later
 * clock instead. Results are read back through the chat view, the log's lines, the log records and
 * the broadcast events, so both the answer and its side effects are checked.
 */
#include "commands/maintenance.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat_events.h"
#include "commands/command_test_support.h"
#include "storage/eventlog.h"
#include "wall_clock.h"

namespace vyr_desktop {
namespace {

namespace stdfs = std::filesystem;
using testing::args_of;
using testing::chat_view;
using testing::make_chat;
using testing::TestApp;
using vyr_core::testing::message_event;
using vyr_core::testing::metadata_event;
using vyr_core::testing::test_metadata;
using vyr_core::testing::text_message;

constexpr std::string_view kMaintenanceTarget = "vyr_desktop_lib::commands";
// One day in milliseconds, the unit of every timestamp here.
constexpr std::int64_t kDay = 86'400'000;

std::vector<std::string> message_ids(TestApp& app, std::string_view chat) {
  std::vector<std::string> out;
  auto view = chat_view(app, chat);
  // A null view gives an empty list instead of a failed lookup.
  if (view.is_null()) return out;
  for (const auto& m : view.find("messages")->as_array()) out.push_back(m.find("id")->as_string());
  return out;
}

// Stores a chat with `retention` and the messages under the given ids.
void store_chat(TestApp& app, std::string_view chat, std::optional<std::uint32_t> retention,
                std::vector<std::pair<std::string, vyr_core::Message>> messages) {
  auto& log = *app.state()->event_log;
  const std::int64_t now = vyr_core::now_unix_ms();
  auto md = test_metadata("Chat");
  md.id = std::string(chat);
  md.retentionDays = retention;
  // The metadata is dated 100 days back and the messages' events about 90, so the chat exists
  // before its first message.
  auto meta = metadata_event(std::string(chat) + "-md", now - 100 * kDay, md);
  meta.chatId = std::string(chat);
  ASSERT_TRUE(vyr_core::storage::event_log_append(log, meta));
  int n = 0;
  for (auto& [id, m] : messages) {
    m.id = id;
    m.chatId = std::string(chat);
    ++n;
    // The event's time is separate from the message's own: every event is about 90 days old, yet a
    // message aged 29 days survives a retention of 30, so expiry goes by the message. Adding n
    // keeps the events in the order given.
    auto e = message_event("MessageCreated", std::string(chat) + "-e" + std::to_string(n),
                           now - 90 * kDay + n, m);
    e.chatId = std::string(chat);
    ASSERT_TRUE(vyr_core::storage::event_log_append(log, e));
  }
}

// The id stays blank because store_chat fills it in. The fraction is applied before the conversion
// to whole milliseconds, so parts of a day work too.
vyr_core::Message aged(double days) {
  return text_message("", vyr_core::now_unix_ms() - static_cast<std::int64_t>(days * kDay),
                      {"old words"});
}

TEST(ChatRetention, DeletesOnlyExpiredUnstarredMessagesWithoutAFutureReminder) {
  TestApp app;
  const std::int64_t now = vyr_core::now_unix_ms();
  auto starred = aged(31);
  starred.isStarred = true;
  auto reminded = aged(31);
  reminded.reminderAt = now + kDay;
  auto reminder_past = aged(31);
  reminder_past.reminderAt = now - kDay;
  // With 30 days of retention, the messages aged 31 days have expired and the one aged 29 has not.
  // Of the expired ones, a star or a reminder still ahead protects; a reminder already past does
  // not.
  store_chat(app, "kept-30", 30,
             {{"old", aged(31)},
              {"young", aged(29)},
              {"starred", starred},
              {"reminded", reminded},
              {"reminder-past", reminder_past}});
  // Zero and no value at all must both mean that nothing expires, even after 400 days.
  store_chat(app, "zero", 0, {{"z", aged(400)}});
  store_chat(app, "none", std::nullopt, {{"n", aged(400)}});
  // Subscribed before the sweep, so that the events it publishes are waiting in the receiver
  // afterwards.
  auto bus = app.state()->event_bus.subscribe();

  EXPECT_EQ(app.call("apply_chat_retention").text, "2");
  EXPECT_EQ(message_ids(app, "kept-30"),
            (std::vector<std::string>{"starred", "reminded", "young"}));
  EXPECT_EQ(message_ids(app, "zero"), std::vector<std::string>{"z"});
  EXPECT_EQ(message_ids(app, "none"), std::vector<std::string>{"n"});
  EXPECT_EQ(app.logs().texts(kMaintenanceTarget, vyr_core::log::Level::info),
            std::vector<std::string>{"retention: deleted 2 expired message(s)"});
  EXPECT_TRUE(app.state()->blob_gc_pending->load());  // a collection is scheduled
  // Each deletion is an ordinary one of this device, published as it is recorded.
  struct Drain {
    // Borrows the receiver by reference, which holds because block_on waits for the coroutine
    // while the receiver is still in scope.
    static boost::asio::awaitable<std::vector<vyr_core::ChatEventWire>> run(
        vyr_core::runtime::BroadcastReceiver<vyr_core::ChatEventWire>& rx) {
      std::vector<vyr_core::ChatEventWire> seen;
      // Stops after two events, as a third receive would wait for one that is not coming. A failed
      // receive ends the loop early and shows up in the size check.
      for (int i = 0; i < 2; ++i) {
        auto r = co_await rx.recv();
        if (!r) break;
        seen.push_back(std::move(*r));
      }
      co_return seen;
    }
  };
  auto published = *app.runtime().block_on(Drain::run(bus));
  ASSERT_EQ(published.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(published[i].type, "MessageTombstoned");
    EXPECT_EQ(published[i].chatId, "kept-30");
    EXPECT_EQ(published[i].originDevice, app.state()->device_id);
    EXPECT_EQ(published[i].payload.find("messageId")->as_string(),
              i == 0 ? "old" : "reminder-past");
  }

  // Nothing left to expire: 0, no record, nothing scheduled.
  TestApp quiet;
  store_chat(quiet, "fresh", 30, {{"f", aged(1)}});
  EXPECT_EQ(quiet.call("apply_chat_retention").text, "0");
  // The first app's expired messages are gone from its view, so a second sweep finds nothing and
  // adds no log record.
  EXPECT_EQ(app.call("apply_chat_retention").text, "0");
  EXPECT_EQ(app.logs().texts(kMaintenanceTarget, vyr_core::log::Level::info).size(), 1u);
  EXPECT_TRUE(quiet.logs().texts(kMaintenanceTarget, vyr_core::log::Level::info).empty());
  EXPECT_FALSE(quiet.state()->blob_gc_pending->load());
}

// A protected chat is swept only while it is unlocked; the sweep's clock is moved forward
// so that messages sent now have expired.
TEST(ChatRetention, ProtectedChatIsSweptOnlyWhileUnlocked) {
  TestApp app;
  auto chat = make_chat(app, "Secret");
  // Set while the chat is still open; the sweep reads the retention from metadata folded without a
  // key, so it still sees it after locking.
  ASSERT_EQ(app.call("author_update_chat_meta", args_of(chat, R"("retentionDays":7)")).text,
            "null");
  ASSERT_EQ(app.call("author_send_text", args_of(chat, R"("text":"gone soon")")).text, "null");
  ASSERT_EQ(app.call("protect_chat", args_of(chat, R"("pin":"1234")")).text, "null");
  ASSERT_EQ(app.call("lock_chat", args_of(chat, "")).text, "null");
  // Eight days ahead is one day past the retention of 7.
  const std::int64_t later = vyr_core::now_unix_ms() + 8 * kDay;

  // A locked chat is passed over, which is a success with a count of 0 and not an error.
  auto locked = sweep_chat_retention(*app.state(), later);
  ASSERT_TRUE(locked);
  EXPECT_EQ(*locked, 0u);
  EXPECT_EQ(*sweep_chat_retention(*app.state(), vyr_core::now_unix_ms()), 0u);  // not yet old

  ASSERT_EQ(app.call("unlock_chat", args_of(chat, R"("pin":"1234")")).text, "true");
  EXPECT_EQ(message_ids(app, chat).size(), 1u);
  // The clock is the same as in the locked sweep, so only the unlocking explains the different
  // count.
  EXPECT_EQ(*sweep_chat_retention(*app.state(), later), 1u);
  EXPECT_TRUE(message_ids(app, chat).empty());
  EXPECT_EQ(*sweep_chat_retention(*app.state(), later), 0u);
}

TEST(DeletionMaintenance, ScrubRemovesDeletedContentAndPurgeForgetsTheRecords) {
  TestApp app;
  // An empty store answers 0 to both commands, not an error.
  EXPECT_EQ(app.call("scrub_deleted_message_content").text, "0");
  EXPECT_EQ(app.call("purge_chat_tombstones").text, "0");

  auto chat = make_chat(app, "Notes");
  ASSERT_EQ(app.call("author_send_text", args_of(chat, R"("text":"keep me")")).text, "null");
  ASSERT_EQ(app.call("author_send_text", args_of(chat, R"("text":"secret")")).text, "null");
  auto ids = message_ids(app, chat);
  // The test works on the second message from here on, so both must be present before ids[1] is
  // read.
  ASSERT_EQ(ids.size(), 2u);
  // A deletion that reached the log without its content being removed (a peer's, say):
  // the message's creation and its deletion both sit in the log.
  auto lines = testing::log_lines(app, chat);
  std::string created;
  // Finds a line that names the second message, proving that its content is in the log before the
  // scrub.
  for (const auto& line : lines)
    if (line.find(ids[1]) != std::string::npos) created = line;
  ASSERT_FALSE(created.empty());
  auto path = vyr_core::storage::event_log_chat_path(*app.state()->event_log, chat);
  auto deletion = vyr_core::testing::tombstone_event("del-1", vyr_core::now_unix_ms(), ids[1]);
  // The line is written by hand, so the event has to be given the id of the chat whose log it
  // joins.
  deletion.chatId = chat;
  std::string deletion_line;
  vyr_core::chat_event_wire_write_json(deletion, deletion_line);
  {
    // Appending keeps the existing lines, and the enclosing block closes the stream, so the new
    // line is on disk before the log is read again.
    std::ofstream out(path, std::ios::app);
    out << deletion_line << "\n";
  }
  ASSERT_EQ(testing::log_lines(app, chat).size(), lines.size() + 1);

  // The creation and the deletion of the one message make 2; the message that was kept is not
  // touched.
  EXPECT_EQ(app.call("scrub_deleted_message_content").text, "2");
  EXPECT_EQ(app.logs().texts(kMaintenanceTarget, vyr_core::log::Level::info),
            std::vector<std::string>{"scrubbed 2 event(s) belonging to deleted messages"});
  // The deletion's own line names the message as well, so it has to be gone along with the
  // content.
  for (const auto& line : testing::log_lines(app, chat))
    EXPECT_EQ(line.find(ids[1]), std::string::npos) << line;
  // With its deletion out of the log, the message still must not reappear.
  EXPECT_EQ(message_ids(app, chat), std::vector<std::string>{ids[0]});
  EXPECT_EQ(app.call("scrub_deleted_message_content").text, "0");
  EXPECT_EQ(app.logs().texts(kMaintenanceTarget, vyr_core::log::Level::info).size(), 1u);

  // One deleted message and one deleted chat on record: both forgotten.
  auto doomed = make_chat(app, "Doomed");
  ASSERT_EQ(app.call("author_delete_chat", args_of(doomed, "")).text, "null");
  const auto doomed_log = vyr_core::storage::event_log_chat_path(*app.state()->event_log, doomed);
  EXPECT_TRUE(stdfs::exists(doomed_log));  // the chat's tombstone alone
  // Counts one message record, kept in the graveyard file since the scrub, and one chat tombstone:
  // 1 + 1 = 2.
  EXPECT_EQ(app.call("purge_chat_tombstones").text, "2");
  // The tombstone was all this log held, so forgetting it removes the file itself.
  EXPECT_FALSE(stdfs::exists(doomed_log));
  EXPECT_FALSE(stdfs::exists(app.state()->paths.events / "message-tombstones.graveyard"));
  EXPECT_EQ(app.call("purge_chat_tombstones").text, "0");
}

}  // namespace
}  // namespace vyr_desktop
