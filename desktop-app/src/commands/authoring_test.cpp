/*
 * Runs the authoring commands through a TestApp and checks both the answer and what it leaves
 * behind: lines in the chat's event log, the message as get_chat shows it, and blobs in the store.
 * Tables of cases run in order against one chat, so a row meets the state that earlier rows left,
 * and moving a toggle changes the final result. An expected answer that ends in ": " gives just
 * the start of the error, since the detail after it is not spelled out.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "commands/command_test_support.h"
#include "json/write.h"
#include "sync/blobs/blob.h"
#include "test_process.h"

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

// Comparing the written form checks a nested value in one go, and a null compares as the text
// "null".
std::string text_of(const vyr_core::json::Value& v) {
  std::string out;
  vyr_core::json::write(v, out);
  return out;
}

// The last message of the chat as get_chat shows it.
vyr_core::json::Value last_message(TestApp& app, const std::string& chat) {
  // Relies on get_chat listing messages from oldest to newest. An empty chat marks the test failed
  // and yields an empty value, so back() is not called on an empty list.
  auto messages = chat_view(app, chat).find("messages")->as_array();
  EXPECT_FALSE(messages.empty());
  return messages.empty() ? vyr_core::json::Value() : messages.back();
}

struct AuthoringCase {
  std::string command;
  std::string args;  // after chatId
  std::string answer;
  // Left empty where the row does not compare the content, which includes the refused rows.
  std::string content;  // the stored message's content (text form), when accepted
};

TEST(SendText, TrimsAndJudgesEachInputBeforeTheChat) {
  TestApp app;
  auto chat = make_chat(app);
  // Parsed back, the keys come sorted.
  const std::string span = R"({"bold":false,"color":null,"inlineImage":null,"italic":false,)"
                           R"("link":null,"strikethrough":false,"text":"%","underline":false})";
  // `t` goes in place of the % and must already be escaped for JSON: "two\\nwords" in C++ is a
  // backslash and an n, as the written text has it. Each call works on a copy, so the pattern
  // keeps its %.
  auto para = [&](std::string t) {
    auto s = span;
    s.replace(s.find('%'), 1, t);
    return R"([{"spans":[)" + s + R"(],"type":"PARAGRAPH"}])";
  };
  // The checklist rows come last, and the one that is accepted stands before the two refused ones,
  // so the message left at the end of the chat is the checklist examined after the loop. The row
  // whose span has no text fails while the arguments are read, not in the blank check.
  const std::vector<AuthoringCase> cases = {
      {"author_send_text", R"("text":"  word\n")", "null", para("word")},
      {"author_send_text", R"("text":"\u3000two\nwords\u00a0")", "null", para("two\\nwords")},
      {"author_send_text", R"("text":" \n\t\u2028 ")", "empty message", ""},
      {"author_send_message", R"("content":[])", "empty message", ""},
      {"author_send_message", R"("content":[{"type":"PARAGRAPH","spans":[]}])", "empty message",
       ""},
      {"author_send_message", R"("content":[{"type":"PARAGRAPH","spans":[{"text":" "}]}])",
       "empty message", ""},
      {"author_send_message",
       R"("content":[{"type":"PARAGRAPH","spans":[{"text":"","inlineImage":"images/x.jpg"}]}])",
       "null", ""},
      {"author_send_message",
       R"("content":[{"type":"PARAGRAPH","spans":[{"text":" "}]},{"type":"HEADING1","spans":[{"text":"Hi "}]}])",
       "null", ""},
      {"author_send_message", R"("content":[{"type":"PARAGRAPH","spans":[{"bold":true}]}])",
       "invalid args `content` for command `author_send_message`: ", ""},
      {"author_send_checklist", R"("items":[""," a ","b"])", "null", "[]"},
      {"author_send_checklist", R"("items":["  "])", "checklist has no items", ""},
      {"author_send_checklist", R"("items":[])", "checklist has no items", ""},
  };
  for (const auto& c : cases) {
    auto before = log_lines(app, chat).size();
    auto r = app.call(c.command, args_of(chat, c.args));
    expect_answer(r.text, c.answer, c.args);
    // An accepted command writes exactly one event and a refused one leaves the log alone.
    EXPECT_EQ(log_lines(app, chat).size(), before + (r.ok ? 1 : 0)) << c.args;
    if (r.ok && !c.content.empty()) {
      EXPECT_EQ(text_of(*last_message(app, chat).find("content")), c.content) << c.args;
    }
    // The same input to a chat that does not exist: the input error first.
    if (!r.ok && !c.answer.ends_with(": ")) {
      // Getting the same text for a chat that does not exist shows that the input is judged before
      // the chat is looked up. Answers given by their start alone are left out, as this comparison
      // is exact.
      EXPECT_EQ(app.call(c.command, args_of("nope", c.args)).text, c.answer);
    }
  }
  auto checklist = last_message(app, chat);
  auto items = checklist.find("checklistItems")->as_array();
  // Three entries went in and the blank one was dropped, which leaves "a" and "b".
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].find("text")->as_string(), "a");
  EXPECT_EQ(items[1].find("text")->as_string(), "b");
  EXPECT_NE(items[0].find("id")->as_string(), items[1].find("id")->as_string());
  EXPECT_FALSE(items[0].find("checked")->as_bool());
  // With good input it is the missing chat that is reported.
  EXPECT_EQ(app.call("author_send_text", args_of("nope", R"("text":"x")")).text, "chat not found");
}

TEST(SendText, StoresAPlainPayloadAnnouncesOnceAndFillsReplies) {
  TestApp app;
  auto chat = make_chat(app);
  ASSERT_EQ(app.call("author_send_text", args_of(chat, R"("text":"first")")).text, "null");
  auto events = log_events(app, chat);
  // One event from creating the chat and one from the send, so the message is at index 1.
  ASSERT_EQ(events.size(), 2u);
  const auto& payload = *events[1].find("payload");
  auto first = last_message(app, chat);
  EXPECT_EQ(payload.find("id")->as_string(), first.find("id")->as_string());
  // With sorted keys, a payload that is the message object itself begins with authorDeviceId.
  EXPECT_EQ(payload.members().front().first, "authorDeviceId");
  // The creation and the send each reach the page once, as "event-authored".
  auto emits = app.shell().wait_emits(2, vyr_server::testing::kChildLimit);
  // The event id tells the send's announcement from the creation's: two in total, and exactly one
  // for the send. A second announcement of the same event would raise both counts.
  std::size_t authored = 0, of_send = 0;
  for (const auto& e : emits) {
    if (e.event != "sync-event" || e.payload.find("\"event-authored\"") == std::string::npos)
      continue;
    ++authored;
    if (e.payload.find(events[1].find("eventId")->as_string()) != std::string::npos) ++of_send;
  }
  EXPECT_EQ(authored, 2u);
  EXPECT_EQ(of_send, 1u);

  // Taken before the loop, because each reply becomes the last message itself.
  const std::string id = first.find("id")->as_string();
  struct Reply {
    std::string reply;
    std::string expected_id;  // "null" for none
    bool preview;
  };
  // Null, blank and empty ids mean no reply. An unknown id is kept although there is nothing to
  // preview, and a known one brings the preview and the time of the original.
  for (const Reply& c : std::vector<Reply>{{"null", "null", false},
                                           {R"("   ")", "null", false},
                                           {R"("")", "null", false},
                                           {R"("unknown")", R"("unknown")", false},
                                           {"\"" + id + "\"", "\"" + id + "\"", true}}) {
    ASSERT_EQ(
        app.call("author_send_text", args_of(chat, R"("text":"r","replyToId":)" + c.reply)).text,
        "null");
    auto m = last_message(app, chat);
    EXPECT_EQ(text_of(*m.find("replyToId")), c.expected_id) << c.reply;
    EXPECT_EQ(!m.find("replyToPreview")->is_null(), c.preview) << c.reply;
    EXPECT_EQ(!m.find("replyToCreatedAt")->is_null(), c.preview) << c.reply;
    if (c.preview) {
      EXPECT_EQ(m.find("replyToPreview")->as_string(), "first");
    }
  }
}

TEST(SendMedia, NamesBlobsByHashAndDecodesBase64Strictly) {
  TestApp app;
  auto chat = make_chat(app);
  // The source files lie beside the data directory, not in it, so they cannot be mistaken for
  // stored blobs.
  auto dir = app.data_dir().parent_path();
  // The text after the signature is not image data, yet the send below succeeds: the command does
  // not look at the format.
  const std::string png = "\x89PNG\r\n\x1a\nimage-bytes";
  vyr_core::testing::write_text(dir / "a.png", png);
  vyr_core::testing::write_text(dir / "zero", "");
  // No one writes to this FIFO, so an ordinary open for reading would hang the test; the error has
  // to come from a check made beforehand.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The path is inserted without escaping, which works as long as it has no quote or backslash.
  auto path_arg = [&](const std::string& p) { return R"("sourcePath":")" + p + "\""; };
  // The base64 rows each break one rule: a line break inside, a space inside, missing padding,
  // stray bits and a lone character. In "AB==" the two characters hold 12 bits, of which 8 make
  // the byte; the 4 left over are 0001 where zeros are required. In "A===" one character holds 6
  // bits, too few for a byte. The 1.5 is refused because a duration is a whole number.
  const std::vector<AuthoringCase> cases = {
      {"author_send_image", path_arg((dir / "missing").string()),
       "read source: No such file or directory", ""},
      {"author_send_image", path_arg((dir / "zero").string()), "empty image file", ""},
      {"author_send_image", path_arg((dir / "fifo").string()), "read source: not a regular file",
       ""},
      {"author_send_voice", R"("bytesB64":"AAAA\nAAAA")", "bad base64: ", ""},
      {"author_send_voice", R"("bytesB64":"AA A")", "bad base64: ", ""},
      {"author_send_voice", R"("bytesB64":"AAA")", "bad base64: ", ""},
      {"author_send_voice", R"("bytesB64":"AB==")", "bad base64: ", ""},
      {"author_send_voice", R"("bytesB64":"A===")", "bad base64: ", ""},
      {"author_send_voice", R"("bytesB64":"")", "empty voice payload", ""},
      {"author_send_voice", R"("bytesB64":"AAAA","durationMs":1.5)",
       "invalid args `durationMs` for command `author_send_voice`: ", ""},
      {"author_send_file", path_arg((dir / "fifo").string()) + R"(,"displayName":"x")",
       "import file: not a regular file", ""},
      {"author_send_file", path_arg((dir / "missing").string()) + R"(,"displayName":"x")",
       "import file: ", ""},
  };
  for (const auto& c : cases) {
    auto r = app.call(c.command, args_of(chat, c.args));
    EXPECT_FALSE(r.ok) << c.args;
    expect_answer(r.text, c.answer, c.args);
  }
  // The one line is the chat's creation, so none of the refused sends was recorded.
  EXPECT_EQ(log_lines(app, chat).size(), 1u);
  // The store may be missing altogether or be there and empty; either way the refused sends left
  // no blob.
  EXPECT_FALSE(std::filesystem::exists(app.state()->blob_store) &&
               !vyr_core::testing::list_names(app.state()->blob_store).empty());

  ASSERT_EQ(app.call("author_send_image", args_of(chat, path_arg((dir / "a.png").string()))).text,
            "null");
  ASSERT_EQ(app.call("author_send_image", args_of(chat, path_arg((dir / "a.png").string()))).text,
            "null");
  // Worked out from the source bytes, so both messages must name the file by its unchanged
  // content, and the second send leads to the same name as the first.
  auto hash = *vyr_core::sync::sha256_hex(vyr_core::Bytes(png.begin(), png.end()));
  auto messages = chat_view(app, chat).find("messages")->as_array();
  ASSERT_EQ(messages.size(), 2u);
  for (const auto& m : messages) {
    EXPECT_EQ(m.find("type")->as_string(), "IMAGE");
    // The image sits in the content as an inline image, so this list stays empty.
    EXPECT_TRUE(m.find("imageFiles")->as_array().empty());
    const auto& span = m.find("content")->as_array()[0].find("spans")->as_array()[0];
    EXPECT_EQ(span.find("text")->as_string(), "");
    EXPECT_EQ(span.find("inlineImage")->as_string(), "images/" + hash + ".jpg");
  }

  // "AAEC" stands for the values 0, 0, 4 and 2, whose 24 bits make the bytes 0, 1 and 2; the hash
  // below is taken over these. The negative duration is there to show that it passes through
  // unchanged.
  auto r = app.call("author_send_voice", args_of(chat, R"("bytesB64":"AAEC","durationMs":-5)"));
  ASSERT_TRUE(r.ok) << r.text;
  auto voice = last_message(app, chat);
  // This command answers with the new message's id as a JSON string, not with null.
  EXPECT_EQ(parse(r.text).as_string(), voice.find("id")->as_string());
  EXPECT_EQ(voice.find("voiceDurationMs")->as_i64(), -5);
  auto voice_hash = *vyr_core::sync::sha256_hex(vyr_core::Bytes{0, 1, 2});
  EXPECT_EQ(voice.find("voiceFile")->as_string(), "voice/" + voice_hash + ".m4a");
  ASSERT_TRUE(app.call("author_send_voice", args_of(chat, R"("bytesB64":"AAEC")")).ok);
  EXPECT_TRUE(last_message(app, chat).find("voiceDurationMs")->is_null());

  struct Name {
    std::string file;
    std::string display;
    std::string shown;
  };
  vyr_core::testing::write_text(dir / "report final.pdf", "pdf");
  // A given name is trimmed. A blank one falls back to the file's own name, whose inner space is
  // kept. The row with "zero" comes last because the size check after the loop looks at the last
  // message.
  for (const Name& c : std::vector<Name>{{"report final.pdf", " Q3 ", "Q3"},
                                         {"report final.pdf", " \\t", "report final.pdf"},
                                         {"zero", "", "zero"}}) {
    auto args = path_arg((dir / c.file).string()) + R"(,"displayName":")" + c.display + "\"";
    ASSERT_EQ(app.call("author_send_file", args_of(chat, args)).text, "null") << c.file;
    auto att = last_message(app, chat).find("fileAttachments")->as_array()[0];
    EXPECT_EQ(att.find("name")->as_string(), c.shown);
    EXPECT_TRUE(att.find("file")->as_string().starts_with("files/"));
    EXPECT_TRUE(att.find("mimeType")->is_null());
  }
  // The empty file was accepted as an attachment, with a size of 0.
  EXPECT_EQ(
      last_message(app, chat).find("fileAttachments")->as_array()[0].find("sizeBytes")->as_u64(),
      0u);
  // The store is asked by hash and media type together, so each blob has to be kept under the type
  // it was sent as.
  EXPECT_TRUE(vyr_core::sync::blob_store_contains(app.state()->blob_store, hash, "image"));
  EXPECT_TRUE(vyr_core::sync::blob_store_contains(app.state()->blob_store, voice_hash, "voice"));
}

TEST(ChangeMessage, EachMemberChecksInOrderAndMarksTheEdit) {
  TestApp app;
  auto chat = make_chat(app);
  ASSERT_TRUE(app.call("author_send_text", args_of(chat, R"("text":"plain")")).ok);
  auto text_id = last_message(app, chat).find("id")->as_string();
  // The five blocks cover one case each: 0 unchecked, 1 checked with a capital X, 2 a marker with
  // nothing after it, 3 a marker without the space, and 4 a marker in the second span.
  ASSERT_TRUE(
      app.call("author_send_message",
               args_of(chat, R"("content":[{"type":"PARAGRAPH","spans":[{"text":"[ ] a"}]},)"
                             R"({"type":"PARAGRAPH","spans":[{"text":"[X] b"}]},)"
                             R"({"type":"PARAGRAPH","spans":[{"text":"[ ]"}]},)"
                             R"({"type":"PARAGRAPH","spans":[{"text":"[ ]x"}]},)"
                             R"({"type":"PARAGRAPH","spans":[{"text":"x"},{"text":"[ ] c"}]}])"))
          .ok);
  auto blocks_id = last_message(app, chat).find("id")->as_string();
  ASSERT_TRUE(app.call("author_send_checklist", args_of(chat, R"("items":["one"])")).ok);
  auto list = last_message(app, chat);
  auto list_id = list.find("id")->as_string();
  auto item_id = list.find("checklistItems")->as_array()[0].find("id")->as_string();
  // Builds the arguments after chatId; an empty `rest` adds no comma, so the JSON stays valid.
  auto on = [](const std::string& id, std::string rest) {
    return R"("messageId":")" + id + "\"" + (rest.empty() ? "" : "," + rest);
  };
  // Rows build on each other. The reactions go A, then A B, then B, then B A; the edit of the text
  // comes last, so the star, reactions and reminder checked below have survived it. The refused
  // toggles of blocks 2 to 5 come before the two accepted ones.
  const std::vector<AuthoringCase> cases = {
      {"author_toggle_star", on(text_id, ""), "null", ""},
      {"author_toggle_star", on("nope", ""), "message not found", ""},
      {"author_toggle_reaction", on(text_id, R"("emoji":" \u00a0")"), "emoji is empty", ""},
      {"author_toggle_reaction", on(text_id, R"("emoji":" A ")"), "null", ""},
      {"author_toggle_reaction", on(text_id, R"("emoji":"B")"), "null", ""},
      {"author_toggle_reaction", on(text_id, R"("emoji":"A")"), "null", ""},
      {"author_toggle_reaction", on(text_id, R"("emoji":"A")"), "null", ""},
      {"author_set_reminder", on(text_id, R"("reminderAt":-7)"), "null", ""},
      {"author_set_reminder", on(text_id, R"("reminderAt":1.5)"),
       "invalid args `reminderAt` for command `author_set_reminder`: ", ""},
      {"author_toggle_checklist_item", on(text_id, R"("itemId":")" + item_id + "\""),
       "not a checklist message", ""},
      {"author_toggle_checklist_item", on(list_id, R"("itemId":"none")"),
       "checklist item not found", ""},
      {"author_toggle_checklist_item", on(list_id, R"("itemId":")" + item_id + "\""), "null", ""},
      {"author_toggle_text_checklist_block", on(list_id, R"("blockIndex":0)"), "not a text message",
       ""},
      {"author_toggle_text_checklist_block", on(blocks_id, R"("blockIndex":5)"),
       "checklist block not found", ""},
      {"author_toggle_text_checklist_block", on(blocks_id, R"("blockIndex":2)"),
       "checklist marker not found", ""},
      {"author_toggle_text_checklist_block", on(blocks_id, R"("blockIndex":3)"),
       "checklist marker not found", ""},
      {"author_toggle_text_checklist_block", on(blocks_id, R"("blockIndex":4)"),
       "checklist marker not found", ""},
      {"author_toggle_text_checklist_block", on(blocks_id, R"("blockIndex":0)"), "null", ""},
      {"author_toggle_text_checklist_block", on(blocks_id, R"("blockIndex":1)"), "null", ""},
      {"author_edit_text", on(text_id, R"("blocks":[{"type":"PARAGRAPH","spans":[{"text":" "}]}])"),
       "edit cannot be empty", ""},
      {"author_edit_text", on(list_id, R"("blocks":[{"type":"PARAGRAPH","spans":[{"text":"x"}]}])"),
       "only TEXT messages support plaintext edit from desktop", ""},
      {"author_edit_text",
       on(text_id, R"("blocks":[{"type":"PARAGRAPH","spans":[{"text":" "},{"text":"new"}]}])"),
       "null", ""},
  };
  for (const auto& c : cases) {
    auto before = log_lines(app, chat).size();
    auto r = app.call(c.command, args_of(chat, c.args));
    expect_answer(r.text, c.answer, c.command + " " + c.args);
    // A refused change, whether the fault is in the arguments or the message, must leave no event
    // behind.
    EXPECT_EQ(log_lines(app, chat).size(), before + (r.ok ? 1 : 0)) << c.args;
  }
  // The order is that of sending: 0 is the plain text, 1 the marker blocks and 2 the checklist.
  // Edits do not move a message.
  auto messages = chat_view(app, chat).find("messages")->as_array();
  const auto& text = messages[0];
  EXPECT_TRUE(text.find("isStarred")->as_bool());
  // " A " stored trimmed, B added, A removed, A added again at the end.
  EXPECT_EQ(text_of(*text.find("reactions")), R"(["B","A"])");
  EXPECT_EQ(text.find("reminderAt")->as_i64(), -7);
  EXPECT_FALSE(text.find("editedAt")->is_null());
  // The blank span passed because "new" stood beside it, and it is stored untouched as the first
  // span.
  EXPECT_EQ(text_of(*text.find("content")->as_array()[0].find("spans")->as_array()[0].find("text")),
            R"(" ")");
  const auto& blocks = messages[1].find("content")->as_array();
  // Block 0 was switched on and block 1 off; the text after each marker is unchanged.
  EXPECT_EQ(blocks[0].find("spans")->as_array()[0].find("text")->as_string(), "[x] a");
  EXPECT_EQ(blocks[1].find("spans")->as_array()[0].find("text")->as_string(), "[ ] b");
  EXPECT_TRUE(messages[2].find("checklistItems")->as_array()[0].find("checked")->as_bool());
}

TEST(DeleteMessage, SchedulesOneCollectionAndRefusesTheSecond) {
  TestApp app;
  auto chat = make_chat(app);
  ASSERT_TRUE(app.call("author_send_text", args_of(chat, R"("text":"bye")")).ok);
  auto id = last_message(app, chat).find("id")->as_string();
  // Naming just the chat and the message, these arguments also serve author_toggle_star below.
  auto del = args_of(chat, R"("messageId":")" + id + "\"");
  EXPECT_EQ(app.call("author_delete_message", del).text, "null");
  EXPECT_TRUE(app.state()->blob_gc_pending->load());
  // Cleared by hand so that the check after the second deletion can tell whether that call set the
  // flag again.
  app.state()->blob_gc_pending->store(false);
  EXPECT_EQ(app.call("author_delete_message", del).text,
            "event suppressed by an existing deletion tombstone");
  EXPECT_FALSE(app.state()->blob_gc_pending->load());
  // A deleted message cannot be changed: loading it already fails, before the star is touched.
  EXPECT_EQ(app.call("author_toggle_star", del).text, "message not found");
  EXPECT_TRUE(chat_view(app, chat).find("messages")->as_array().empty());
}

}  // namespace
}  // namespace vyr_desktop
