/*
 * Tests loading and authoring of messages over a real event store in a temporary folder. The
 * fixture fills a plain and a protected chat, and each test compares previews or error texts with
 * a table of cases. The last two tests guard the facts and index kept between calls: they use a
 * chat once so that these are learnt, change it by another route, and require the very next call
 * to show the change. Within a test the log and the key store carry over from case to case.
 */
#include "storage/authoring.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat_log_events.h"
#include "storage/eventlog.h"
#include "storage/materialize.h"
#include "storage/protection.h"
#include "storage/tombstones.h"
#include "temp_dir.h"
#include "wall_clock.h"

namespace vyr_core::storage {
namespace {

using testing::log_line;
using testing::make_event;
using testing::message_created;
using testing::message_payload;
using testing::message_tombstoned;
using testing::metadata_payload;
using testing::read_text;
using testing::TempDir;
using testing::text_message;
using testing::write_text;

constexpr std::string_view kLocal = "dev-local";
constexpr std::string_view kLocked = "chat is locked \u2014 unlock it before sending";

// Refuses every event. Recording is still expected to succeed, so an event that nobody receives is
// no error for the author.
struct NoBus : EventBusSender {
  bool send(const ChatEventWire&) override { return false; }
};
struct NoSyncEvents : SyncEventSender {
  bool send_event_authored(const std::string&, const std::string&) override { return false; }
};

// The same fill gives the same key, so a test needs no random keys to seal and open a message.
storage::ChatKey key_of(std::uint8_t fill) {
  storage::ChatKey key;
  std::fill(key.mutable_bytes().begin(), key.mutable_bytes().end(), fill);
  return key;
}

// Chat "plain" holds "m1" ("hi") and the deleted "gone"; the protected chat "shut" holds
// "s1" ("secret") sealed under key_.
class AuthoringTest : public ::testing::Test {
 protected:
  // The body runs after all members are built, so the log and key_ are ready here. keys_ stays
  // empty, which leaves "shut" locked until a test inserts its key.
  AuthoringTest() {
    append(make_event("ChatMetadataChanged", "e0", "plain", 1000, metadata_payload("plain", "P")));
    append(message_created("e1", "m1", 2000, "plain"));
    append(message_created("e2", "gone", 2100, "plain"));
    append(message_tombstoned("e3", "gone", 2200, "plain"));
    append(
        make_event("ChatMetadataChanged", "e4", "shut", 1000, metadata_payload("shut", "S", true)));
    // Sealed with key_ directly, not through the author. The event id "e5" is what gives the
    // placeholder its name, "locked_e5".
    append(make_event("MessageCreated", "e5", "shut", 2000,
                      seal_protected_message(key_, text_message("s1", "shut", "secret")).value()));
  }
  // A void helper, because googletest's fatal assertions cannot stand in a constructor.
  void append(const ChatEventWire& e) { ASSERT_TRUE(event_log_append(*log_, e)); }
  std::vector<ChatEventWire> events(std::string_view chat) {
    return event_log_read_chat(*log_, chat).value();
  }

  TempDir dir_;
  std::shared_ptr<EventLog> log_ = event_store_open(dir_.path()).value();
  storage::ChatKey key_ = key_of(7);
  HlcClock clock_{std::string(kLocal), std::nullopt};
  ManualClock wall_;
  NoBus bus_;
  NoSyncEvents sync_events_;
  // Members are built in the order declared, and this one needs the clock, the log and the stubs
  // above it. The author below borrows the recorder and the key store, so it comes last and is
  // destroyed first.
  Recorder recorder_{clock_, *log_, bus_, sync_events_, wall_};
  storage::ProtectionKeystore keys_;
  StoreMessageAuthor author_{recorder_, keys_, std::string(kLocal)};
};

TEST_F(AuthoringTest, LoadsOneMessageAsFoldedWithTheKeyGiven) {
  struct Case {
    std::string chat, message;
    bool with_key;
    std::string want;  // the message's preview, or the error text
  } cases[] = {
      {"plain", "m1", false, "hi"},
      {"shut", "s1", true, "secret"},
      // Without the key, sealed content is a placeholder named after its event.
      {"shut", "s1", false, "message not found"},
      {"shut", "locked_e5", false, std::string(kProtectedMessageText)},
      {"plain", "gone", false, "message not found"},
      {"plain", "nope", false, "message not found"},
      {"nope", "m1", false, "chat not found"},
  };
  for (const auto& c : cases) {
    auto key = c.with_key ? std::optional(key_) : std::nullopt;
    auto m = load_chat_message(*log_, c.chat, c.message, key);
    // A loaded message and an error both become one string, so a wrong text and an unexpected
    // error show up in the same comparison.
    EXPECT_EQ(m ? chat_preview_text(*m) : m.error().message(), c.want)
        << c.chat << "/" << c.message;
  }
}

TEST_F(AuthoringTest, RecordsAsTheLocalDeviceSealedOnlyForAProtectedChat) {
  struct Case {
    std::string chat, message;
    bool unlocked;
    std::string error;  // empty: recorded
  } cases[] = {
      {"plain", "m1", false, ""},
      {"shut", "s1", true, ""},
      {"shut", "s1", false, std::string(kLocked)},
      {"nope", "m1", false, "chat not found"},
      {"plain", "gone", false, std::string(kSuppressedByTombstone)},
  };
  for (const auto& c : cases) {
    // Set anew for each case, since the key store outlives it: "shut" is unlocked in the second
    // case and must be locked again for the third.
    if (c.unlocked)
      protection_keystore_insert(keys_, c.chat, key_);
    else
      protection_keystore_remove(keys_, c.chat);
    const auto before = events(c.chat);
    auto edited = text_message(c.message, c.chat, "edited");
    auto done = author_.author_message_event(c.chat, ChatEventKind::MessageEdited, edited);
    const auto after = events(c.chat);
    // A refused message must leave the log as it was. For "gone" the chat exists and is not
    // protected, so the refusal comes from the recording and not from the author's own checks.
    if (!c.error.empty()) {
      ASSERT_FALSE(done) << c.chat;
      EXPECT_EQ(done.error().message(), c.error) << c.chat;
      EXPECT_EQ(after, before) << c.chat;
      continue;
    }
    ASSERT_TRUE(done) << c.chat << ": " << done.error().render();
    ASSERT_EQ(after.size(), before.size() + 1) << c.chat;
    // Finds the new event by its id instead of assuming that it comes last. The size check above
    // ensures that there is one more event than before.
    const auto& recorded = *std::find_if(after.begin(), after.end(), [&](const ChatEventWire& e) {
      return std::none_of(before.begin(), before.end(),
                          [&](const ChatEventWire& b) { return b.eventId == e.eventId; });
    });
    EXPECT_EQ(recorded.type, "MessageEdited");
    EXPECT_EQ(recorded.originDevice, kLocal);
    // Among the cases that get this far, only the protected chat is unlocked, so the flag also
    // tells whether the payload must be sealed.
    EXPECT_EQ(is_encrypted_payload(recorded.payload), c.unlocked) << c.chat;
    auto key = c.unlocked ? std::optional(key_) : std::nullopt;
    // Reads the edit back through the load path, which shows that it was sealed under the chat's
    // own key and wins over the earlier text.
    auto m = load_chat_message(*log_, c.chat, c.message, key);
    ASSERT_TRUE(m) << c.chat;
    EXPECT_EQ(chat_preview_text(*m), "edited") << c.chat;
  }
}

// A send after a change by any writer sees the change, though an earlier send had already
// read the chat: each chat is sent into once, changed, then sent into again without its key.
TEST_F(AuthoringTest, TheNextSendSeesEveryWritersChangeAtOnce) {
  constexpr std::int64_t kLater = 1'800'000'000'000;  // after the local clock's stamps
  auto peer_event = [](std::string_view type, std::string chat, std::int64_t ms,
                       json::Value payload) {
    ChatEventWire e = make_event(type, "peer-" + chat, chat, ms, std::move(payload));
    // Both the stamp's node and the origin are set, so that the event comes from another device in
    // every respect.
    e.hlc.nodeId = e.originDevice = "dev-peer";
    return e;
  };
  using Change = std::function<void(const std::string& chat)>;
  // This test never puts a key in the key store, so a chat that is protected at the time of a send
  // always refuses it as locked.
  struct Case {
    std::string chat;
    bool starts_protected;
    Change change;
    std::string first, then;  // the sends' errors; empty: recorded
  } cases[] = {
      {"protected-here", false,
       [this](const std::string& chat) {
         ASSERT_TRUE(record_local_event(recorder_, kLocal, chat, ChatEventKind::ChatMetadataChanged,
                                        metadata_payload(chat, "C", true), "", ""));
       },
       "", std::string(kLocked)},
      {"unprotected-here", true,
       [this](const std::string& chat) {
         // The first send is refused but has read the facts by then, so the kept copy says
         // protected when this change arrives.
         ASSERT_TRUE(record_local_event(recorder_, kLocal, chat, ChatEventKind::ChatMetadataChanged,
                                        metadata_payload(chat, "C", false), "", ""));
       },
       std::string(kLocked), ""},
      {"protected-by-peer", false,
       [&](const std::string& chat) {
         // Stamped after anything the local clock gives, so this metadata is the latest and
         // decides the protection.
         ASSERT_TRUE(event_log_append(*log_, peer_event("ChatMetadataChanged", chat, kLater,
                                                        metadata_payload(chat, "C", true)))
                         .value());
       },
       "", std::string(kLocked)},
      // A peer's metadata older than the chat's latest does not decide its protection.
      {"protected-by-peer-before", false,
       [&](const std::string& chat) {
         // Stamp 500 is below the opening metadata's 1000, so the chat stays unprotected and the
         // second send is recorded.
         ASSERT_TRUE(event_log_append(*log_, peer_event("ChatMetadataChanged", chat, 500,
                                                        metadata_payload(chat, "C", true)))
                         .value());
       },
       "", ""},
      {"deleted-here", false,
       [this](const std::string& chat) {
         // A chat tombstone deletes whatever its stamp, so the next send finds no chat.
         ASSERT_TRUE(record_local_event(recorder_, kLocal, chat, ChatEventKind::ChatTombstoned,
                                        json::Value::object(), "", ""));
       },
       "", "chat not found"},
      {"deleted-and-archived", false,
       [&](const std::string& chat) {
         ASSERT_TRUE(event_log_record_chat_tombstone(
                         *log_, peer_event("ChatTombstoned", chat, kLater, json::Value::object()))
                         .value());
       },
       "", "chat not found"},
      {"rewritten", false,
       [this](const std::string& chat) {
         // The new log holds a single event with the same stamp, 1000, as the one it replaces.
         // Comparing stamps with the old facts would not do: they must be learnt again from the
         // replaced file.
         ASSERT_TRUE(event_log_replace_chat(
             *log_, chat,
             std::vector{make_event("ChatMetadataChanged", "r-" + chat, chat, 1000,
                                    metadata_payload(chat, "C", true))}));
       },
       "", std::string(kLocked)},
  };
  // Success gives an empty string, as in the table. Both sends use the message id "n", which does
  // no harm because only their outcome is checked.
  auto send = [&](const std::string& chat) {
    auto done = author_.author_message_event(chat, ChatEventKind::MessageCreated,
                                             text_message("n", chat, "x"));
    return done ? std::string() : done.error().message();
  };
  for (const auto& c : cases) {
    // Each case has a chat of its own, so its change cannot reach another case.
    append(make_event("ChatMetadataChanged", "md-" + c.chat, c.chat, 1000,
                      metadata_payload(c.chat, "C", c.starts_protected)));
    EXPECT_EQ(send(c.chat), c.first) << c.chat;
    c.change(c.chat);
    EXPECT_EQ(send(c.chat), c.then) << c.chat;
  }
}

// An edit, a reaction and a reply load the message they change through the chat's kept
// index, which a change by any writer reaches at once: after each change, every message
// loads as the fold of the whole chat shows it.
TEST_F(AuthoringTest, LoadingAMessageSeesEveryWritersChangeAtOnce) {
  auto edit = [](std::string event_id, std::int64_t ms, std::string text) {
    return make_event("MessageEdited", event_id, "plain", ms, message_payload("m1", "plain", text));
  };
  // The reference answer: reads and folds the whole chat without the index. The author device is
  // part of the text, so a load that gets the content right but the author wrong also fails.
  auto as_folded = [&](std::string_view id) -> std::string {
    auto chat = materialize_chat_locked(events("plain"));
    if (!chat) return "chat not found";
    for (const Message& m : chat->messages)
      if (m.id == id) return chat_preview_text(m) + " by " + m.authorDeviceId.value_or("-");
    return "message not found";
  };
  // Gives its answer in the same form as the full fold, error texts included, so that the two can
  // be compared directly.
  auto loaded = [&](std::string_view id) -> std::string {
    auto m = load_chat_message(*log_, "plain", id, std::nullopt);
    return m ? chat_preview_text(*m) + " by " + m->authorDeviceId.value_or("-")
             : m.error().message();
  };
  // The cases build on each other and must run in this order. The edit stamped 2500 loses only
  // because later ones came before it, and each big stamp must exceed those already in the log.
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string m1;  // what m1 loads as afterwards
  } cases[] = {
      {"appended", [&] { append(edit("x1", 3000, "appended")); }, "appended by dev-a"},
      {"authored here",
       [&] {
         ASSERT_TRUE(author_.author_message_event("plain", ChatEventKind::MessageEdited,
                                                  text_message("m1", "plain", "authored")));
       },
       "authored by dev-a"},
      {"an older edit appended", [&] { append(edit("x2", 2500, "older")); }, "authored by dev-a"},
      {"written from outside",
       [&] {
         // Stamped far ahead so that it beats the edit authored above. Its origin is "dev-out",
         // yet the message must still load as written by "dev-a".
         ChatEventWire e = edit("x3", 1'900'000'000'000, "outside");
         e.originDevice = "dev-out";
         // Goes past the store, so nothing updates the kept index. Only the file's changed state
         // tells the next load to read the log again.
         write_text(event_log_chat_path(*log_, "plain"),
                    read_text(event_log_chat_path(*log_, "plain")) + log_line(e));
       },
       "outside by dev-a"},
      {"rewritten",
       [&] {
         // Keeps the earlier events and adds two: "m2", which no log held before, and an edit at
         // 1'950'000'000'000 that beats the outside one at 1'900'000'000'000.
         auto kept = events("plain");
         kept.push_back(message_created("x4", "m2", 2600, "plain"));
         kept.push_back(edit("x5", 1'950'000'000'000, "rewritten"));
         ASSERT_TRUE(event_log_replace_chat(*log_, "plain", kept));
       },
       "rewritten by dev-a"},
      {"deleted", [&] { append(message_tombstoned("x6", "m1", 1000, "plain")); },
       "message not found"},
      {"chat deleted",
       [&] {
         // After this neither path finds a chat, so all three ids give "chat not found" and not
         // the message error.
         ASSERT_TRUE(event_log_record_chat_tombstone(
             *log_, make_event("ChatTombstoned", "x7", "plain", 5000, json::Value::object())));
       },
       "chat not found"},
  };
  ASSERT_EQ(loaded("m1"), "hi by dev-a");  // the index is learnt before the changes
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_EQ(loaded("m1"), c.m1);
    // "m2" is missing until the rewrite and "gone" is deleted from the start, so the comparison
    // also covers absent and deleted messages after every change.
    for (std::string_view id : {"m1", "m2", "gone"}) EXPECT_EQ(loaded(id), as_folded(id)) << id;
  }
}

}  // namespace
}  // namespace vyr_core::storage
