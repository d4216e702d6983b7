/*
 * Runs the chat commands by name, with JSON argument text, against a TestApp built anew in each
 * test, and compares the answer text. The tests then read the result back through the event log,
 * the chat view or the blob folder, so an answer that looks right but stored something else still
 * fails. A refused call answers with its error message, and a command with nothing to return
 * answers `null`. Calls within a test build on one another, so the order of sends and table rows
 * matters. Counting log lines shows whether a call recorded an event.
 */
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/command_test_support.h"
#include "sync/blobs/blob.h"

namespace vyr_desktop {
namespace {

using testing::args_of;
using testing::chat_view;
using testing::expect_answer;
using testing::log_events;
using testing::log_lines;
using testing::make_chat;
using testing::parse;
using testing::TestApp;

// Shared by the create and picture tests. The picture test has no accepted rows and compares
// `answer` with the reply text in each of them.
struct Case {
  std::string args;
  std::string answer;  // the rejection; empty when accepted
};

TEST(CreateChat, ChecksInOrderAndStoresTheTrimmedRecord) {
  TestApp app;
  // Exactly at the limits: 128 bytes of ID and 120 of profile name are accepted together below,
  // and one more byte in either is refused.
  const std::string id128(128, 'a');
  const std::string name120(120, 'n');
  std::string utf41;
  // 41 characters but 41 * 3 = 123 bytes, so this name is refused only if the limit of 120 counts
  // bytes rather than characters.
  for (int i = 0; i < 41; ++i) utf41 += "\u20ac";  // 3 bytes each
  // Several rows break two rules at once to pin which check answers first. A blank name beats a
  // profile ID without a profile name, and the bad ID `a.b` beats the 123-byte profile name. Blank
  // means empty after trimming, and a no-break space is trimmed too, so the last row, with spaces
  // in both profile fields, passes as having no profile.
  const std::vector<Case> cases = {
      {R"({"name":" \u00a0 ","profileId":"a.b","profileName":""})", "name cannot be empty"},
      {R"({"name":"x","profileId":"p","profileName":"  "})",
       "profile ID and name must either both be empty or both be set"},
      {R"({"name":"x","profileId":"","profileName":"n"})",
       "profile ID and name must either both be empty or both be set"},
      {R"({"name":"x","profileId":"a.b","profileName":")" + utf41 + "\"}", "invalid profile ID"},
      {R"({"name":"x","profileId":"a b","profileName":"n"})", "invalid profile ID"},
      {R"({"name":"x","profileId":"\u00e9","profileName":"n"})", "invalid profile ID"},
      {R"({"name":"x","profileId":")" + id128 + "a\",\"profileName\":\"n\"}", "invalid profile ID"},
      {R"({"name":"x","profileId":"p","profileName":")" + utf41 + "\"}",
       "profile name is too long"},
      {R"({"name":"x","profileId":"p","profileName":")" + name120 + "n\"}",
       "profile name is too long"},
      {R"({"name":"x","profileId":")" + id128 + "\",\"profileName\":\"" + name120 + "\"}", ""},
      {R"({"name":"x","profileId":"  ","profileName":" "})", ""},
  };
  for (const auto& c : cases) {
    auto r = app.call("author_create_chat", c.args);
    // An empty `answer` stands for acceptance, so success and an expected rejection text must
    // exclude each other.
    EXPECT_EQ(r.ok, c.answer.empty()) << c.args << " -> " << r.text;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.text, c.answer) << c.args;
    }
  }
  auto r = app.call("author_create_chat", R"({"name":"  Trip  ","profileId":"","profileName":""})");
  ASSERT_TRUE(r.ok) << r.text;
  // The answer is a JSON string, quotes included, so it has to be parsed before it can serve as a
  // chat ID.
  auto id = parse(r.text).as_string();
  EXPECT_EQ(id.size(), 36u);
  auto events = log_events(app, id);
  // Must stop the test here, because the lines below index the first event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].find("type")->as_string(), "ChatMetadataChanged");
  EXPECT_EQ(events[0].find("profileId")->as_string(), "");
  // `find` gives a pointer that is null for a missing key, so dereferencing it requires the key to
  // be in the payload. Unset values are therefore expected as an explicit JSON null or false, not
  // as a left-out key.
  const auto& payload = *events[0].find("payload");
  EXPECT_EQ(payload.find("name")->as_string(), "Trip");
  EXPECT_TRUE(payload.find("tags")->as_array().empty());
  for (const char* k :
       {"avatarFile", "backgroundFile", "bubbleColor", "protectionSalt", "retentionDays"})
    EXPECT_TRUE(payload.find(k)->is_null()) << k;
  for (const char* k : {"isPinned", "isArchived", "isProtected", "hideName", "bubbleGradient",
                        "remoteMessagesOnLeft"})
    EXPECT_FALSE(payload.find(k)->as_bool()) << k;
}

// Builds one chat for each rank: B is pinned without messages, A and C differ in the age of their
// message, D has neither pin nor message, and E is deleted and must not show up.
TEST(ListChats, SortsPinnedThenNewestMessageThenNewestChatWithEveryKey) {
  TestApp app;
  EXPECT_EQ(app.call("list_chats").text, "[]");
  auto old_with_message = make_chat(app, "A");
  auto pinned_empty = make_chat(app, "B");
  auto newer_message = make_chat(app, "C");
  auto empty = make_chat(app, "D");
  // A gets its message before C, which makes C the newer of the two whatever the order in which
  // the chats were created.
  ASSERT_TRUE(app.call("author_send_text", args_of(old_with_message, R"("text":"one")")).ok);
  ASSERT_TRUE(app.call("author_send_text", args_of(newer_message, R"("text":"two")")).ok);
  ASSERT_TRUE(app.call("author_update_chat_meta", args_of(pinned_empty, R"("isPinned":true)")).ok);
  auto deleted = make_chat(app, "E");
  ASSERT_TRUE(app.call("author_delete_chat", args_of(deleted, "")).ok);

  auto r = app.call("list_chats");
  ASSERT_TRUE(r.ok) << r.text;
  // A compact text: the summary's keys in their declared order, absent values as null.
  EXPECT_NE(r.text.find(R"("avatarFile":null,"createdAt":)"), std::string::npos) << r.text;
  auto list = parse(r.text).as_array();
  std::vector<std::string> names;
  for (const auto& s : list) names.push_back(s.find("name")->as_string());
  // B leads through its pin despite having no message. C precedes A because "two" was sent after
  // "one". D comes last although it was created after the other three, since chats with a message
  // go before those without.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "C", "A", "D"}));
  const auto& d = list[3];
  EXPECT_TRUE(d.find("lastMessageAt")->is_null());
  EXPECT_TRUE(d.find("lastMessagePreview")->is_null());
  EXPECT_EQ(d.find("messageCount")->as_u64(), 0u);
  EXPECT_EQ(list[1].find("lastMessagePreview")->as_string(), "two");
  EXPECT_EQ(list[1].find("profileName")->as_string(), "Me");
  // Sorting leaves a comparison of the key set alone, so an added or dropped key fails here while
  // the order is looked at separately in the raw text.
  auto keys = testing::keys_of(list[0]);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"avatarFile", "bubbleColor", "bubbleGradient", "createdAt",
                                      "hideName", "id", "isArchived", "isPinned", "isProtected",
                                      "lastMessageAt", "lastMessagePreview", "messageCount", "name",
                                      "profileId", "profileName", "tags"}));
  // The text keeps the declared order of the sixteen keys.
  const std::vector<std::string> order = {
      "id",           "name",        "avatarFile",     "createdAt",     "isPinned",
      "isArchived",   "isProtected", "tags",           "lastMessageAt", "lastMessagePreview",
      "messageCount", "bubbleColor", "bubbleGradient", "hideName",      "profileId",
      "profileName"};
  std::size_t at = 0;
  for (const auto& k : order) {
    auto found = r.text.find("\"" + k + "\":", at);
    ASSERT_NE(found, std::string::npos) << k;
    at = found;
  }
  // Reading a deleted or unknown chat is not an error: both answer `null`. The author commands
  // differ, answering "chat not found" in the tests below.
  EXPECT_EQ(app.call("get_chat", args_of(deleted, "")).text, "null");
  EXPECT_EQ(app.call("get_chat", args_of("never", "")).text, "null");
}

// The newest messages alone, for the page's first screen: the whole chat's other keys, the
// tail of its messages, and how many came before them.
TEST(GetChat, NewestGivesTheTailOfTheWholeChatAndCountsTheRest) {
  TestApp app;
  auto chat = make_chat(app);
  for (const char* text : {"one", "two", "three"})
    ASSERT_TRUE(
        app.call("author_send_text", args_of(chat, fmt::format(R"("text":"{}")", text))).ok);
  auto whole_text = app.call("get_chat", args_of(chat, "")).text;
  auto whole = parse(whole_text);
  // Without `newest` the count is left out altogether instead of being zero, so its presence tells
  // a partial answer from a whole one.
  EXPECT_EQ(whole.find("olderMessages"), nullptr);
  // An explicit null counts as an absent argument, down to the same bytes in the answer.
  EXPECT_EQ(app.call("get_chat", args_of(chat, R"("newest":null)")).text, whole_text);
  const auto& all = whole.find("messages")->as_array();
  ASSERT_EQ(all.size(), 3u);
  // Covers nothing, a part, exactly the whole and more than there is. With three messages these
  // keep 0, 2, 3 and 3, and report 3, 1, 0 and 0 older ones.
  for (std::size_t newest : {0u, 2u, 3u, 10u}) {
    auto r = app.call("get_chat", args_of(chat, fmt::format(R"("newest":{})", newest)));
    ASSERT_TRUE(r.ok) << r.text;
    auto head = parse(r.text);
    const std::size_t kept = std::min<std::size_t>(newest, 3);
    EXPECT_EQ(head.find("olderMessages")->as_u64(), 3 - kept) << newest;
    const auto& messages = head.find("messages")->as_array();
    // The form of `std::equal` with four iterators also compares lengths, so a tail that is too
    // short or too long fails as well.
    EXPECT_TRUE(std::equal(messages.begin(), messages.end(), all.end() - kept, all.end()))
        << newest;
    // These describe the chat and not the returned part: even with `newest` 0 and an empty message
    // list, the last message's time and preview stay filled in.
    for (const char* k : {"metadata", "lastMessageAt", "lastMessagePreview", "isUnlocked",
                          "profileId", "profileName"})
      EXPECT_EQ(*head.find(k), *whole.find(k)) << k;
  }
  expect_answer(app.call("get_chat", args_of(chat, R"("newest":-1)")).text,
                "invalid args `newest` for command `get_chat`: invalid value: ", "negative newest");
  ASSERT_TRUE(app.call("author_delete_chat", args_of(chat, "")).ok);
  // Deletion wins over the paging argument: the answer is `null`, not an empty part.
  EXPECT_EQ(app.call("get_chat", args_of(chat, R"("newest":5)")).text, "null");
}

// Around a message, for a jump to one not among the newest: the target in the middle of
// the part, moved in at either end of the chat, with the messages left out on each side
// counted; an id the chat does not hold reads as the newest messages.
TEST(GetChat, AroundGivesTheMessagesWithTheTargetInTheirMiddle) {
  TestApp app;
  auto chat = make_chat(app);
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(app.call("author_send_text", args_of(chat, fmt::format(R"("text":"m{}")", i))).ok);
  const auto whole = parse(app.call("get_chat", args_of(chat, "")).text);
  const auto& all = whole.find("messages")->as_array();
  // The table below indexes up to message 4 and its counts assume five messages, so another size
  // has to end the test.
  ASSERT_EQ(all.size(), 5u);
  auto id = [&](std::size_t i) { return all[i].find("id")->as_string(); };
  // Hides the outer `Case` within this test. `target` is an index into the whole chat, turned into
  // a message ID by `id`.
  struct Case {
    std::size_t count, target, older, newer;
  };
  // The part starts at target - count / 2, then is moved to fit. Count 3 around 2 starts at 1 and
  // gives m1 to m3, leaving one on either side. Around 0 it moves up to m0 to m2, and around 4 it
  // moves down to m2 to m4. With an even count the extra message falls before the target: count 2
  // around 2 gives m1 and m2. Count 10 gives the whole chat.
  for (const Case& c : {Case{3, 0, 0, 2}, Case{3, 2, 1, 1}, Case{3, 4, 2, 0}, Case{2, 2, 1, 2},
                        Case{4, 3, 1, 0}, Case{10, 1, 0, 0}}) {
    auto r =
        app.call("get_chat",
                 args_of(chat, fmt::format(R"("newest":{},"around":"{}")", c.count, id(c.target))));
    ASSERT_TRUE(r.ok) << r.text;
    auto part = parse(r.text);
    const auto& messages = part.find("messages")->as_array();
    EXPECT_EQ(part.find("olderMessages")->as_u64(), c.older) << c.count << " " << c.target;
    EXPECT_EQ(part.find("newerMessages")->as_u64(), c.newer) << c.count << " " << c.target;
    // Has to hold before the next comparison, which takes its length from `messages` and would
    // pass on an empty list or run past the end of `all` on a long one.
    ASSERT_EQ(messages.size(), 5 - c.older - c.newer);
    EXPECT_TRUE(std::equal(messages.begin(), messages.end(), all.begin() + c.older)) << c.target;
  }
  auto unknown = parse(app.call("get_chat", args_of(chat, R"("newest":2,"around":"gone")")).text);
  // Two of five messages are kept, so three are older. The missing `newerMessages` key tells the
  // caller that the jump target was not found.
  EXPECT_EQ(unknown.find("olderMessages")->as_u64(), 3u);
  EXPECT_EQ(unknown.find("newerMessages"), nullptr);
}

TEST(UpdateChatMeta, AppliesEachArgumentAndRecordsEvenWithoutChange) {
  TestApp app;
  auto chat = make_chat(app);
  // `field` is looked up in the chat's metadata after the call, including after a refused one, to
  // see that a refusal left it as it was.
  struct Meta {
    std::string args;
    std::string answer;
    std::string field;
    std::string expected;  // the field's JSON text after the call
  };
  // One chat goes through the rows in order, so later rows see what earlier ones stored. Retention
  // holds from 1 to 3650 days; 0 and 3651 are accepted but stored as null. Tags are trimmed and
  // blanks dropped, while duplicates stay. A null `tags` keeps the stored list, whereas an empty
  // list clears it. The blank name refuses the whole call, so `isPinned` in the same arguments is
  // not applied either.
  const std::vector<Meta> cases = {
      {R"("retentionDays":0)", "null", "retentionDays", "null"},
      {R"("retentionDays":1)", "null", "retentionDays", "1"},
      {R"("retentionDays":3650)", "null", "retentionDays", "3650"},
      {R"("retentionDays":3651)", "null", "retentionDays", "null"},
      {R"("tags":[" work ","","work"])", "null", "tags", R"(["work","work"])"},
      {R"("tags":null)", "null", "tags", R"(["work","work"])"},
      {R"("tags":[])", "null", "tags", "[]"},
      {R"("name":"   ","isPinned":true)", "name cannot be empty", "isPinned", "false"},
      {R"("name":" New ")", "null", "name", R"("New")"},
      {"", "null", "name", R"("New")"},
  };
  for (const auto& c : cases) {
    auto before = log_lines(app, chat).size();
    auto r = app.call("author_update_chat_meta", args_of(chat, c.args));
    EXPECT_EQ(r.text, c.answer) << c.args;
    // An accepted call adds exactly one line, even for the row with no arguments at all; a refused
    // call adds none.
    EXPECT_EQ(log_lines(app, chat).size(), before + (r.ok ? 1 : 0)) << c.args;
    std::string field;
    vyr_core::json::write(*chat_view(app, chat).find("metadata")->find(c.field), field);
    EXPECT_EQ(field, c.expected) << c.args;
  }
  EXPECT_EQ(app.call("author_update_chat_meta", args_of("nope", "")).text, "chat not found");
}

TEST(ChatPictures, StoreOnceUnderTheImageNameAndRefuseWhatIsNotARegularFile) {
  TestApp app;
  auto chat = make_chat(app);
  // The source pictures sit beside the data folder, not in it, so they do not mix with what the
  // app stores.
  auto dir = app.data_dir().parent_path();
  vyr_core::testing::write_text(dir / "pic.png", "\x89PNG\r\n\x1a\n-picture-");
  vyr_core::testing::write_text(dir / "empty.png", "");
  // Nothing ever opens this FIFO for writing, so a plain blocking open in the command would hang
  // the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Sparse: one byte over the cap without writing a gigabyte.
  vyr_core::testing::write_text(dir / "huge", "");
  std::filesystem::resize_file(dir / "huge", (1ull << 30) + 1);
  // Problems met while opening or reading carry the "read source: " prefix; an empty file reads
  // fine and is refused afterwards with its own text. The last row has a good picture, which
  // leaves the unknown chat as the sole reason to refuse.
  const std::vector<Case> cases = {
      {args_of(chat, R"("sourcePath":")" + (dir / "huge").string() + "\""),
       "read source: blob exceeds 1 GiB safety limit"},
      {args_of(chat, R"("sourcePath":")" + (dir / "missing").string() + "\""),
       "read source: No such file or directory"},
      {args_of(chat, R"("sourcePath":")" + (dir / "empty.png").string() + "\""),
       "empty image file"},
      {args_of(chat, R"("sourcePath":")" + (dir / "fifo").string() + "\""),
       "read source: not a regular file"},
      {args_of(chat, R"("sourcePath":")" + dir.string() + "\""), "read source: not a regular file"},
      {args_of("nope", R"("sourcePath":")" + (dir / "pic.png").string() + "\""), "chat not found"},
  };
  for (const char* command : {"author_set_chat_avatar", "author_set_chat_background"}) {
    for (const auto& c : cases) EXPECT_EQ(app.call(command, c.args).text, c.answer) << c.args;
  }
  // The one line is the chat's creation: twelve refused calls, six for either command, recorded
  // nothing.
  EXPECT_EQ(log_lines(app, chat).size(), 1u);
  auto pic = args_of(chat, R"("sourcePath":")" + (dir / "pic.png").string() + "\"");
  // Setting the same picture again is accepted and recorded again, which the final line count
  // relies on.
  ASSERT_EQ(app.call("author_set_chat_avatar", pic).text, "null");
  ASSERT_EQ(app.call("author_set_chat_avatar", pic).text, "null");
  ASSERT_EQ(app.call("author_set_chat_background", pic).text, "null");
  auto hash = *vyr_core::sync::sha256_hex(
      vyr_core::Bytes(std::string_view("\x89PNG\r\n\x1a\n-picture-").begin(),
                      std::string_view("\x89PNG\r\n\x1a\n-picture-").end()));
  // Three calls with the same content leave one blob, because the file name comes from the
  // content's hash. The stored name ends in `.jpg` although the source was named `.png`.
  EXPECT_EQ(vyr_core::testing::list_names(app.state()->blob_store),
            (std::vector<std::string>{hash + ".jpg"}));
  auto meta = *chat_view(app, chat).find("metadata");
  // Avatar and background share the blob but keep separate prefixes in the metadata, so the
  // reference is not simply the blob's file name.
  EXPECT_EQ(meta.find("avatarFile")->as_string(), "avatar/" + hash + ".jpg");
  EXPECT_EQ(meta.find("backgroundFile")->as_string(), "background/" + hash + ".jpg");
  ASSERT_EQ(app.call("author_clear_chat_avatar", args_of(chat, "")).text, "null");
  // Clearing an avatar that is already gone succeeds and is recorded like the first time.
  ASSERT_EQ(app.call("author_clear_chat_avatar", args_of(chat, "")).text, "null");
  ASSERT_EQ(app.call("author_clear_chat_background", args_of(chat, "")).text, "null");
  meta = *chat_view(app, chat).find("metadata");
  EXPECT_TRUE(meta.find("avatarFile")->is_null());
  EXPECT_TRUE(meta.find("backgroundFile")->is_null());
  // One creation, three sets and three clears make seven.
  EXPECT_EQ(log_lines(app, chat).size(), 7u);
}

TEST(DeleteChat, LeavesTheTombstoneAloneAndWritesNothingOutsideTheEventsFolder) {
  TestApp app;
  auto chat = make_chat(app);
  ASSERT_TRUE(app.call("author_send_text", args_of(chat, R"("text":"secret")")).ok);
  ASSERT_EQ(app.call("author_delete_chat", args_of(chat, "")).text, "null");
  auto events = log_events(app, chat);
  // The creation and the message are gone from the log, not just hidden by a later event, so the
  // deleted text does not remain there.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].find("type")->as_string(), "ChatTombstoned");
  std::string payload;
  vyr_core::json::write(*events[0].find("payload"), payload);
  // The payload is compared as a whole, so the tombstone may carry nothing of the chat besides its
  // ID.
  EXPECT_EQ(payload, R"({"chatId":")" + chat + "\"}");
  // Deleting a chat can leave blobs without a reference, so a collection must be waiting. This is
  // the flag that `schedule_blob_gc` raises.
  EXPECT_TRUE(app.state()->blob_gc_pending->load());
  for (const char* command :
       {"author_delete_chat", "author_update_chat_meta", "author_clear_chat_avatar"})
    EXPECT_EQ(app.call(command, args_of(chat, "")).text, "chat not found") << command;
  EXPECT_EQ(app.call("list_chats").text, "[]");

  // A deletion record is stored without looking at the chat: a hostile id stays a file stem.
  auto before = vyr_core::testing::list_names(app.data_dir());
  // Each of these would mean another folder, or the folder itself, if joined to a path unchanged.
  // The calls must still succeed, and the data folder's listing must stay the same.
  for (const char* id : {"../../escape", "a/b", "..", "."}) {
    auto r = app.call("author_delete_message",
                      std::string(R"({"chatId":")") + id + R"(","messageId":"m"})");
    EXPECT_TRUE(r.ok) << id << " " << r.text;
  }
  EXPECT_EQ(vyr_core::testing::list_names(app.data_dir()), before);
  EXPECT_FALSE(std::filesystem::exists(app.data_dir().parent_path().parent_path() / "escape"));
}

}  // namespace
}  // namespace vyr_desktop
