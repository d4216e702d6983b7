/*
 * Checks how a chat's events fold into a ChatView and how a message becomes a one-line preview.
 * The fold tests build events with chosen stamps, pass them to materialize_chat_locked or, with a
 * key, to materialize_chat, and mostly compare the result through shown(), which reduces a view to
 * short strings. Two clocks run through the cases: an event's stamp decides what replaces what,
 * while a message's createdAt decides where it stands in the list. The later tests hand messages
 * straight to the preview functions, attach a reply, and compare the JSON text of a view without
 * messages.
 */
#include "storage/materialize.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "chat_events.h"
#include "json/codec.h"
#include "storage/protection.h"

namespace vyr_core::storage {
namespace {

using testing::make_event;
using testing::message_event;
using testing::metadata_event;
using testing::test_metadata;
using testing::text_message;
using testing::tombstone_event;

// Sets every byte of the key to the same value, so two different fills give two different keys:
// below, 5 seals the messages and 6 plays the wrong key.
storage::ChatKey filled_key(std::uint8_t fill) {
  storage::ChatKey key;
  std::fill(key.mutable_bytes().begin(), key.mutable_bytes().end(), fill);
  return key;
}

// Builds the event a protected chat would hold for m: the message goes into the ciphertext, while
// the type, event id and stamp stay readable outside it. That split is what lets a locked fold
// still make a placeholder with an id and a time.
ChatEventWire sealed_event(std::string_view type, std::string_view event_id,
                           std::int64_t physical_ms, const storage::ChatKey& key,
                           const Message& m) {
  auto payload = seal_protected_message(key, m);
  // A failed seal is recorded but does not stop the helper, which then goes on with a default
  // payload instead of dereferencing an empty result.
  EXPECT_TRUE(payload);
  return make_event(type, event_id, physical_ms, payload ? std::move(*payload) : json::Value());
}

// "id:text" of each shown message, the text being its chat preview.
std::vector<std::string> shown(const std::optional<ChatView>& view) {
  std::vector<std::string> out;
  // A missing view becomes a one-element list, so a case that expects a chat with no messages,
  // written {}, cannot pass when there is no chat at all.
  if (!view) return {"no chat"};
  for (const Message& m : view->messages) out.push_back(m.id + ":" + chat_preview_text(m));
  return out;
}

// A view needs at least one metadata event that reads and no deletion of the chat. The cases take
// away one of these at a time, and the last one shows that readable metadata does not outweigh a
// deletion.
TEST(Materialize, GivesNoChatWithoutReadableMetadataOrAfterADeletion) {
  // An object with a name but no id does not read as metadata, so this event alone cannot bring a
  // chat into being.
  json::Value unreadable = json::Value::object();
  unreadable.put("name", "no id");
  const ChatEventWire md = metadata_event("md", 1, test_metadata("n"));
  const ChatEventWire msg = message_event("MessageCreated", "e1", 2, text_message("m1", 2, {"x"}));
  const ChatEventWire deleted = make_event("ChatTombstoned", "del", 3, json::Value::object());

  struct Case {
    std::string_view what;
    std::vector<ChatEventWire> events;
  };
  const Case cases[] = {
      {"no events", {}},
      {"messages only", {msg}},
      {"unreadable metadata only", {make_event("ChatMetadataChanged", "md", 1, unreadable), msg}},
      {"deleted, metadata and messages following", {deleted, md, msg}},
  };
  for (const Case& c : cases) EXPECT_FALSE(materialize_chat_locked(c.events)) << c.what;
  // The deletion wins whatever stamp it has relative to the rest.
  auto later = metadata_event("md2", 9, test_metadata("again"));
  // The deletion is stamped 3, between metadata at 1 and at 9. If the latest stamp won, the
  // metadata at 9 would bring the chat back.
  EXPECT_FALSE(materialize_chat_locked({md, deleted, later}));
}

// The name and the protection flag are looked up separately: the name comes from the latest
// metadata that reads, the flag from the latest metadata event even when the rest of it does not
// read.
TEST(Materialize, TakesTheLatestReadableMetadataAndTheLatestProtectionFlag) {
  json::Value unreadable_protected = json::Value::object();
  unreadable_protected.put("isProtected", true);
  const ChatEventWire early = metadata_event("a", 1, test_metadata("early"));
  const ChatEventWire late = metadata_event("b", 2, test_metadata("late"));

  // The later event is passed first, so a fold that simply kept the last element of the input
  // would answer "early".
  auto view = materialize_chat_locked({late, early});
  ASSERT_TRUE(view);
  EXPECT_EQ(view->metadata.name, "late");

  // The latest metadata does not read, yet its raw flag protects every message, even
  // those stamped before it.
  const Message m = text_message("m1", 1, {"plain"});
  // Event c at 3 has the flag but no id, so the name falls back to the metadata at 1. Its flag
  // still covers e1 at 2, whose content is plain: the text is withheld and the placeholder takes
  // its id from the event, "locked_" followed by "e1".
  view = materialize_chat_locked(
      {early, message_event("MessageCreated", "e1", 2, m),
       make_event("ChatMetadataChanged", "c", 3, std::move(unreadable_protected))});
  ASSERT_TRUE(view);
  EXPECT_EQ(view->metadata.name, "early");
  EXPECT_EQ(shown(view), std::vector<std::string>{"locked_e1:Protected message"});
}

TEST(Materialize, FoldsCreationsEditsAndDeletionsInClockOrder) {
  const ChatEventWire md = metadata_event("md", 1, test_metadata("n"));
  // Here at is the event's stamp and c the message's createdAt. They are separate arguments so
  // that a case can set the order of folding against the order of display.
  auto created = [](std::string_view ev, std::int64_t at, std::string_view id, std::int64_t c,
                    std::string_view text) {
    return message_event("MessageCreated", ev, at, text_message(id, c, {text}));
  };
  // An edit carries a whole message, not a difference, so it needs the id and createdAt of the
  // message it replaces as well as the new text.
  auto edited = [](std::string_view ev, std::int64_t at, std::string_view id, std::int64_t c,
                   std::string_view text) {
    return message_event("MessageEdited", ev, at, text_message(id, c, {text}));
  };
  json::Value not_a_message = json::Value::object();
  not_a_message.put("id", "m9");  // no chatId, no createdAt

  struct Case {
    std::string_view what;
    std::vector<ChatEventWire> events;
    std::vector<std::string> shown;
  };
  // In the first case the events arrive as b, a, c with createdAt 7, 7 and 5: c moves to the
  // front, and b stays before a because its event came first. In the second, A2 takes over the
  // place of A, since a replaced message keeps its position among equal createdAt values. In the
  // case of the early deletion, the tombstone at 1 bars the id "a" for good, so neither the
  // creation at 2 nor the edit at 3 brings it back.
  const Case cases[] = {
      {"ascending createdAt, ties in order of first appearance",
       {md, created("1", 2, "b", 7, "B"), created("2", 3, "a", 7, "A"),
        created("3", 4, "c", 5, "C")},
       {"c:C", "b:B", "a:A"}},
      {"an edit replaces the content in place",
       {md, created("1", 2, "a", 7, "A"), created("2", 3, "b", 7, "B"),
        edited("3", 4, "a", 7, "A2")},
       {"a:A2", "b:B"}},
      {"input order does not matter, the clock does",
       {edited("3", 4, "a", 7, "A2"), md, created("1", 2, "a", 7, "A")},
       {"a:A2"}},
      {"equal stamps keep their input order",
       {md, edited("x", 4, "a", 7, "first"), edited("y", 4, "a", 7, "second")},
       {"a:second"}},
      {"a deletion removes the message and closes the gap",
       {md, created("1", 2, "a", 1, "A"), created("2", 3, "b", 1, "B"),
        created("3", 4, "c", 1, "C"), tombstone_event("t", 5, "b")},
       {"a:A", "c:C"}},
      {"a deletion stamped before the creation still keeps it out",
       {md, tombstone_event("t", 1, "a"), created("1", 2, "a", 1, "A"),
        edited("2", 3, "a", 1, "A2")},
       {}},
      {"unreadable content and unknown kinds leave no trace",
       {md, make_event("MessageCreated", "1", 2, not_a_message),
        make_event("Reacted", "2", 3, json::Value::object()),
        make_event("MessageTombstoned", "3", 4, json::Value::object()),
        created("4", 5, "a", 1, "A")},
       {"a:A"}},
  };
  // The label is streamed into the failure text because the loop gives every case the same source
  // position.
  for (const Case& c : cases)
    EXPECT_EQ(shown(materialize_chat_locked(c.events)), c.shown) << c.what;
}

// The author and the profile are facts about events that the view fills in. A message's own
// authorDeviceId comes first, then that of the version it replaces, then the event's originDevice.
TEST(Materialize, FillsTheAuthorAndTheProfileFromTheEvents) {
  Message with_author = text_message("a", 1, {"A"});
  with_author.authorDeviceId = "phone";
  ChatEventWire md = metadata_event("md", 1, test_metadata("n"));
  md.profileId = "p1";
  md.profileName = "Work";
  ChatEventWire first = message_event("MessageCreated", "1", 2, with_author);
  // This edit names no author. Were the event's device used at once, editing a message from
  // another device would change who wrote it.
  ChatEventWire edit = message_event("MessageEdited", "2", 3, text_message("a", 1, {"A2"}));
  ChatEventWire other = message_event("MessageCreated", "3", 4, text_message("b", 2, {"B"}));
  other.originDevice = "laptop";
  other.profileId = "p2";  // a profile without a name still replaces the name
  // Stamped last but without a profile, so it must leave the profile as it was. The fold goes from
  // p1 "Work" at 1 to p2 with an empty name at 4, and the event at 5 changes nothing.
  ChatEventWire no_profile = message_event("MessageCreated", "4", 5, text_message("c", 3, {"C"}));

  auto view = materialize_chat_locked({md, first, edit, other, no_profile});
  ASSERT_TRUE(view);
  ASSERT_EQ(view->messages.size(), 3u);
  EXPECT_EQ(view->messages[0].authorDeviceId, "phone");     // kept from the earlier version
  EXPECT_EQ(view->messages[1].authorDeviceId, "laptop");    // the event's device
  EXPECT_EQ(view->messages[2].authorDeviceId, "device-a");  // the event's device
  EXPECT_EQ(view->profileId, "p2");
  EXPECT_EQ(view->profileName, "");
  // This is the createdAt of message c, not its event's stamp, which is 5.
  EXPECT_EQ(view->lastMessageAt, 3);
  EXPECT_EQ(view->lastMessagePreview, "C");
  EXPECT_FALSE(view->isUnlocked);

  // With metadata alone there is a chat but no last message, so both last-message fields stay
  // empty, while an unknown profile is an empty string.
  view = materialize_chat_locked({metadata_event("md", 1, test_metadata("n"))});
  ASSERT_TRUE(view);
  EXPECT_EQ(view->profileId, "");
  EXPECT_FALSE(view->lastMessageAt);
  EXPECT_FALSE(view->lastMessagePreview);
}

// Folds the same four events three times: without a key, with the right key and with a wrong one.
TEST(Materialize, ShowsProtectedContentOnlyWithTheRightKey) {
  const storage::ChatKey key = filled_key(5);
  Message created = text_message("m1", 100, {"secret"});
  Message edited = text_message("m1", 100, {"secret, edited"});
  // The plain message is stamped 1, before the metadata that protects the chat at 2, so it shows
  // that protection also covers content written earlier. Both sealed events hold the same message
  // id, which can be seen only after opening them.
  const std::vector<ChatEventWire> events = {
      message_event("MessageCreated", "plain", 1, text_message("m0", 50, {"from before"})),
      metadata_event("md", 2, test_metadata("n", true)),
      sealed_event("MessageCreated", "s1", 3, key, created),
      sealed_event("MessageEdited", "s2", 4, key, edited),
  };

  // Locked: one placeholder per sealed event, so an edited message shows twice.
  auto locked = materialize_chat_locked(events);
  ASSERT_TRUE(locked);
  EXPECT_EQ(shown(locked), (std::vector<std::string>{"locked_plain:Protected message",
                                                     "locked_s1:Protected message",
                                                     "locked_s2:Protected message"}));
  EXPECT_EQ(locked->lastMessagePreview, "Protected message");
  // A placeholder is dated by its event, here 4. The createdAt of 100 is inside the ciphertext and
  // out of reach without the key.
  EXPECT_EQ(locked->lastMessageAt, 4);
  std::string placeholder;
  // Compares the whole text of a placeholder, so that nothing of the sealed message shows: the id
  // and createdAt 3 come from event s1, the author from the event's device, and the content is the
  // fixed wording.
  message_write_json(locked->messages[1], placeholder);
  EXPECT_EQ(placeholder,
            R"({"id":"locked_s1","chatId":"chat-1","content":[{"type":"PARAGRAPH","spans":[)"
            R"({"text":"Protected message","bold":false,"italic":false,"underline":false,)"
            R"("strikethrough":false,"color":null,"link":null,"inlineImage":null}]}],)"
            R"("voiceFile":null,"voiceDurationMs":null,"createdAt":3,"editedAt":null,)"
            R"("type":"TEXT","isStarred":false,"imageFiles":[],"fileAttachments":[],"tags":[],)"
            R"("reminderAt":null,"checklistItems":[],"reactions":[],"transcript":null,)"
            R"("replyToId":null,"replyToPreview":null,"replyToType":null,)"
            R"("replyToCreatedAt":null,"authorDeviceId":"device-a"})");

  // Unlocked: sealed events show their message; plain ones stay hidden.
  auto unlocked = materialize_chat(events, key);
  ASSERT_TRUE(unlocked);
  EXPECT_TRUE(unlocked->isUnlocked);
  EXPECT_EQ(shown(unlocked),
            (std::vector<std::string>{"locked_plain:Protected message", "m1:secret, edited"}));
  // Compares every field of the opened message with the one that was sealed. The author is the one
  // difference, filled in from the event because the message named none.
  Message opened = edited;
  opened.authorDeviceId = "device-a";
  EXPECT_EQ(unlocked->messages[1], opened);

  // A wrong key opens nothing, yet the view says a key was given.
  auto wrong = materialize_chat(events, filled_key(6));
  ASSERT_TRUE(wrong);
  EXPECT_TRUE(wrong->isUnlocked);
  EXPECT_EQ(shown(wrong), shown(locked));
}

TEST(Materialize, APlaceholderNamedByItsPayloadCanBeDeleted) {
  const storage::ChatKey key = filled_key(5);
  auto sealed = seal_protected_message(key, text_message("m1", 1, {"x"}));
  ASSERT_TRUE(sealed);
  // The payload now names its message in the clear, beside the ciphertext. The placeholder takes
  // that id instead of "locked_s1", so the tombstone for m1 below finds it even though the chat is
  // locked.
  sealed->put("messageId", "m1");
  const std::vector<ChatEventWire> events = {
      metadata_event("md", 1, test_metadata("n", true)),
      make_event("MessageCreated", "s1", 2, *sealed),
  };
  EXPECT_EQ(shown(materialize_chat_locked(events)),
            std::vector<std::string>{"m1:Protected message"});
  // Works on a copy, so the two folds differ in nothing but the added tombstone at 3.
  auto deleted = events;
  deleted.push_back(tombstone_event("t", 3, "m1"));
  EXPECT_EQ(shown(materialize_chat_locked(deleted)), std::vector<std::string>{});
  // An unprotected chat folded with a key shows plain content and says it is unlocked.
  auto plain =
      materialize_chat({metadata_event("md", 1, test_metadata("n")),
                        message_event("MessageCreated", "e", 2, text_message("a", 1, {"A"}))},
                       key);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->isUnlocked);
  EXPECT_EQ(shown(plain), std::vector<std::string>{"a:A"});
}

// A message of the given type without any paragraph, so a preview can draw only on the fields a
// case sets itself.
Message of_type(MessageType type) {
  Message m = text_message("m", 1, {});
  m.type = type;
  return m;
}

TEST(Previews, DescribeEachKindOfMessageInOneLine) {
  Message two_paragraphs = text_message("m", 1, {"Hello", "world"});
  Message voice = of_type(MessageType::Voice);
  voice.transcript = "  \xE2\x80\x83";  // blanks, one of them an em space
  Message voice_text = voice;
  voice_text.content = two_paragraphs.content;
  Message transcribed = of_type(MessageType::Voice);
  transcribed.transcript = " said this ";
  Message checklist = of_type(MessageType::Checklist);
  // One of the two items is ticked, which gives the "1/2" in front of the item text.
  checklist.checklistItems = {{"1", "milk", true}, {"2", "eggs", false}};
  Message file = of_type(MessageType::File);
  file.fileAttachments = {{"files/x.bin", "report.pdf", std::nullopt, std::nullopt}};
  Message image = of_type(MessageType::Image);
  image.content = two_paragraphs.content;
  Message bare_image = of_type(MessageType::Image);
  bare_image.transcript = "caption";

  struct Case {
    std::string_view what;
    Message message;
    std::string chat;
    std::string reply;
  };
  // The two previews differ in what they prefer. The chat list joins paragraphs without a space,
  // shows a voice message's transcript unless it is blank, and always calls an image "Image". A
  // reply puts a space between paragraphs and takes the text if there is any, then the transcript,
  // blank or not: the voice message with both gives "Hello world" there but "Voice message" in the
  // chat list. An empty checklist keeps the space after "0/0".
  const Case cases[] = {
      {"text of two paragraphs", two_paragraphs, "Helloworld", "Hello world"},
      {"voice with a blank transcript", voice, "Voice message", "  \xE2\x80\x83"},
      {"voice with text and a blank transcript", voice_text, "Voice message", "Hello world"},
      {"voice with a transcript", transcribed, " said this ", " said this "},
      {"checklist", checklist, "1/2 milk", "1/2 milk"},
      {"empty checklist", of_type(MessageType::Checklist), "0/0 ", "0/0 "},
      {"file", file, "\xF0\x9F\x93\x8E report.pdf", "report.pdf"},
      {"file without attachment", of_type(MessageType::File), "File", "File"},
      {"image with text", image, "Image", "Hello world"},
      {"image with only a transcript", bare_image, "Image", "caption"},
      {"empty text", of_type(MessageType::Text), "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chat_preview_text(c.message), c.chat) << c.what;
    EXPECT_EQ(message_preview_text(c.message), c.reply) << c.what;
  }
}

TEST(Previews, KeepTheFirstHundredCharacters) {
  // The text has 99 letters, two emoji and 49 more letters: 150 characters in 156 bytes. The limit
  // of 100 therefore falls just after the first emoji.
  std::string long_text;
  for (int i = 0; i < 99; ++i) long_text += static_cast<char>('a' + i % 26);
  const std::string wide = "\xF0\x9F\x98\x80";  // one character, four bytes
  long_text += wide + wide + std::string(49, 'z');
  Message m = text_message("m", 1, {long_text});
  // The expected text is 100 characters but 103 bytes long. Counting bytes would cut the emoji
  // apart, and counting UTF-16 units, two for this emoji, would leave it out.
  const std::string expected = long_text.substr(0, 99) + wide;
  EXPECT_EQ(chat_preview_text(m), expected);
  EXPECT_EQ(message_preview_text(m), expected);
  // Exactly at the limit nothing is cut and no ellipsis is added.
  m.content = text_message("m", 1, {std::string(100, 'q')}).content;
  EXPECT_EQ(chat_preview_text(m), std::string(100, 'q'));
}

TEST(Previews, AReplyCarriesTheRepliedMessage) {
  Message replied = text_message("orig", 42, {"Hello", "world"});
  replied.type = MessageType::Voice;
  Message reply = text_message("new", 50, {"Indeed"});
  reply.isStarred = true;
  // Starting from the reply itself proves that its own text and star survive and that just the
  // four replyTo fields are set.
  Message expected = reply;
  expected.replyToId = "orig";
  // This is the reply form of the preview, with a space between the paragraphs. The chat form
  // would read "Helloworld".
  expected.replyToPreview = "Hello world";
  expected.replyToType = MessageType::Voice;
  expected.replyToCreatedAt = 42;
  EXPECT_EQ(attach_reply_preview(reply, replied), expected);
}

// Fixes the exact text of a view: fields without a value are written as null instead of being left
// out, so a reader finds the same keys whatever the chat holds.
TEST(ChatViewText, WritesItsKeysInOrderWithNestedRecordsInDeclarationOrder) {
  ChatView view;
  view.metadata = test_metadata("n");
  std::string out;
  json::write(view, out);
  EXPECT_EQ(out, R"({"metadata":{"id":"chat-1","name":"n","avatarFile":null,"backgroundFile":null,)"
                 R"("createdAt":1,"isPinned":false,"bubbleColor":null,"bubbleGradient":false,)"
                 R"("isArchived":false,"tags":[],"isProtected":false,"hideName":false,)"
                 R"("protectionSalt":null,"remoteMessagesOnLeft":false,"retentionDays":null},)"
                 R"("messages":[],"lastMessageAt":null,"lastMessagePreview":null,)"
                 R"("isUnlocked":false,"profileId":"","profileName":""})");
}

}  // namespace
}  // namespace vyr_core::storage
