/*
 * Pins down how a message is read and written as JSON, down to the error texts and their columns.
 * Table rows go through check, which reads each input from text, from a parsed value and from
 * buffered content, and compares the outcome with either the message written back or an error.
 * Expected messages are mostly built by editing the text of a minimal one, so a row shows just
 * what differs. The later tests write a fully filled message, spaced input and lists directly.
 */
#include "records/message.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/read.h"
#include "json/write.h"
#include "json_paths.h"

namespace vyr_core {
namespace {

using testing::read_via_content;
using testing::read_via_text;
using testing::read_via_value;

// A message of only its three required keys, as every writer writes it back.
const std::string kMinimalMessage =
    R"({"id":"m","chatId":"c","content":[],"voiceFile":null,"voiceDurationMs":null,)"
    R"("createdAt":5,"editedAt":null,"type":"TEXT","isStarred":false,"imageFiles":[],)"
    R"("fileAttachments":[],"tags":[],"reminderAt":null,"checklistItems":[],"reactions":[],)"
    R"("transcript":null,"replyToId":null,"replyToPreview":null,"replyToType":null,)"
    R"("replyToCreatedAt":null,"authorDeviceId":null})";

// kMinimalMessage with each member text `from` replaced by `to`.
std::string minimal_but(
    std::initializer_list<std::pair<std::string_view, std::string_view>> changes) {
  // Edits a copy, one change after another, and replaces only the first match, so `from` should be
  // long enough to name a single member.
  std::string out = kMinimalMessage;
  for (const auto& [from, to] : changes) {
    std::size_t at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // EXPECT_NE records the failure but lets the test go on, and replacing at npos would throw, so
    // the position is tested again.
    if (at != std::string::npos) out.replace(at, from.size(), to);
  }
  return out;
}

// The required keys, for inputs that add members after them: "{" REQUIRED_KEYS "," is 37 bytes.
#define REQUIRED_KEYS R"("id":"m","chatId":"c","createdAt":5)"

// One input with its outcome on the three reading paths. They are kept apart because only text
// errors carry a position, and content can refuse what a value accepts.
struct MessageCase {
  std::string_view text;
  std::string text_result;   // with its position
  std::string value_result;  // from a value and, unless content_result says else, content
  std::string content_result = {};
};

// Both tree paths alike; the text path adds `position`.
MessageCase all(std::string_view text, std::string result, std::string_view position = {}) {
  // Leaves content_result empty, which check takes to mean "same as the value". Rows that succeed
  // pass no position, so all three paths expect the same message text.
  return {text, result + std::string(position), result};
}

// The input is streamed into each failure message, since the rows have no names and the loop is
// shared by several tests.
void check(std::span<const MessageCase> cases) {
  for (const MessageCase& c : cases) {
    EXPECT_EQ(read_via_text<Message>(c.text), c.text_result) << c.text;
    EXPECT_EQ(read_via_value<Message>(c.text), c.value_result) << c.text;
    // An empty content_result stands for the value's result, so an empty string can never be
    // expected from content itself.
    EXPECT_EQ(read_via_content<Message>(c.text),
              c.content_result.empty() ? c.value_result : c.content_result)
        << c.text;
  }
}

// Several rows lack more than one key, and the first in declaration order is named: "{}" reports
// id, and {"id":"m"} reports chatId although createdAt is missing too. Keys are case-sensitive, so
// "Id" is skipped as unknown and does not stand in for id.
TEST(Message, PresenceDefaultsAndNull) {
  // Columns count on from the 37 bytes before the added member. A null type is reported at 45, the
  // first letter of null, but a null isStarred at 53, its last letter, so the two kinds of error
  // point to different ends of the value.
  const MessageCase cases[] = {
      all("{" REQUIRED_KEYS "}", kMinimalMessage),
      all(R"({"createdAt":5,"chatId":"c","id":"m"})", kMinimalMessage),
      all("{" REQUIRED_KEYS R"(,"editedAt":null})", kMinimalMessage),
      all("{" REQUIRED_KEYS
          R"(,"voiceFile":null,"voiceDurationMs":null,"editedAt":null,"reminderAt":null,)"
          R"("transcript":null,"replyToId":null,"replyToPreview":null,"replyToType":null,)"
          R"("replyToCreatedAt":null,"authorDeviceId":null})",
          kMinimalMessage),
      all("{" REQUIRED_KEYS R"(,"extra":{"a":[1,[2,{"b":null}]]},"Id":"x"})", kMinimalMessage),
      all(R"({"id":"m"})", "missing field `chatId`", " at line 1 column 10"),
      all(R"({"chatId":"c","createdAt":5})", "missing field `id`", " at line 1 column 28"),
      all("{}", "missing field `id`", " at line 1 column 2"),
      all(R"({"Id":"x","chatId":"c","createdAt":5})", "missing field `id`", " at line 1 column 37"),
      {"{" REQUIRED_KEYS R"(,"type":null})", "expected value at line 1 column 45",
       "invalid type: null, expected string or map"},
      all("{" REQUIRED_KEYS R"(,"isStarred":null})", "invalid type: null, expected a boolean",
          " at line 1 column 53"),
      all("{" REQUIRED_KEYS R"(,"content":null})", "invalid type: null, expected a sequence",
          " at line 1 column 51"),
      all("{" REQUIRED_KEYS R"(,"tags":null})", "invalid type: null, expected a sequence",
          " at line 1 column 48"),
      all("{" REQUIRED_KEYS R"(,"reactions":null})", "invalid type: null, expected a sequence",
          " at line 1 column 53"),
      all("null", "invalid type: null, expected struct Message", " at line 1 column 4"),
      all(R"("m")", R"(invalid type: string "m", expected struct Message)", " at line 1 column 3"),
      all("5", "invalid type: integer `5`, expected struct Message", " at line 1 column 1"),
      all(" true ", "invalid type: boolean `true`, expected struct Message", " at line 1 column 5"),
  };
  check(cases);
}

// Values are tested at their limits and in unusual spellings. A type given as {"FILE":null} is
// accepted and written back as "FILE", while "voice" is refused because variant names are
// case-sensitive.
TEST(Message, FieldValues) {
  // A number with a fraction or an exponent is refused for an integer field even when it is whole,
  // so 1e3 fails as 1000.0. In the checklist row the second item lacks its text, and column 87 is
  // that item's closing brace. The last row shows that the value of an unknown key must still be
  // complete JSON.
  const MessageCase cases[] = {
      all("{" REQUIRED_KEYS R"(,"reactions":["👍","👍","x"]})",
          minimal_but({{R"("reactions":[])", R"("reactions":["👍","👍","x"])"}})),
      all("{" REQUIRED_KEYS R"(,"reactions":{"👍":2}})", "invalid type: map, expected a sequence",
          " at line 1 column 49"),
      all("{" REQUIRED_KEYS R"(,"type":"VOICE","replyToType":{"FILE":null}})",
          minimal_but({{R"("type":"TEXT")", R"("type":"VOICE")"},
                       {R"("replyToType":null)", R"("replyToType":"FILE")"}})),
      all("{" REQUIRED_KEYS R"(,"type":"voice"})",
          "unknown variant `voice`, expected one of `TEXT`, `VOICE`, `IMAGE`, `CHECKLIST`, `FILE`",
          " at line 1 column 51"),
      all(R"({"id":"m","chatId":"c","createdAt":9223372036854775807})",
          minimal_but({{R"("createdAt":5)", R"("createdAt":9223372036854775807)"}})),
      all(R"({"id":"m","chatId":"c","createdAt":-1})",
          minimal_but({{R"("createdAt":5)", R"("createdAt":-1)"}})),
      all(R"({"id":"","chatId":"","createdAt":5,"voiceDurationMs":-3})",
          minimal_but({{R"("id":"m","chatId":"c")", R"("id":"","chatId":"")"},
                       {R"("voiceDurationMs":null)", R"("voiceDurationMs":-3)"}})),
      all(R"({"id":"m","chatId":"c","createdAt":1.5})",
          "invalid type: floating point `1.5`, expected i64", " at line 1 column 38"),
      all(R"({"id":"m","chatId":"c","createdAt":1e3})",
          "invalid type: floating point `1000.0`, expected i64", " at line 1 column 38"),
      all(R"({"id":"m","chatId":"c","createdAt":9223372036854775808})",
          "invalid value: integer `9223372036854775808`, expected i64", " at line 1 column 54"),
      // One bad element fails the whole message.
      all("{" REQUIRED_KEYS
          R"(,"checklistItems":[{"id":"1","text":"a"},{"id":"2"},{"id":"3","text":"c"}]})",
          "missing field `text`", " at line 1 column 87"),
      all("{" REQUIRED_KEYS R"(,"content":[{"type":"TITLE"}]})",
          "unknown variant `TITLE`, expected one of `PARAGRAPH`, `HEADING1`, `HEADING2`, "
          "`HEADING3`, `BULLET_LIST`, `CODE_BLOCK`",
          " at line 1 column 63"),
      all("{" REQUIRED_KEYS R"(,"fileAttachments":[{"file":"f"}]})", "missing field `name`",
          " at line 1 column 68"),
      {"{" REQUIRED_KEYS R"(,"x":[1,)", "EOF while parsing a value at line 1 column 44",
       "parse: EOF while parsing a value at line 1 column 44",
       "parse: EOF while parsing a value at line 1 column 44"},
  };
  check(cases);
}

// Tries arrays that stop at different places, including one stopping right after createdAt and one
// holding every value. A null in the place of createdAt is a type error, not a length error,
// because the position is filled.
TEST(Message, ArrayForm) {
  // Exactly 21 values, one per declared field, each the default where the field has one; it
  // therefore reads as the minimal message.
  const std::string all_null = R"(["m","c",[],null,null,5,null,"TEXT",false,[],[],[],null,[],[],)"
                               R"(null,null,null,null,null,null])";
  // Drops the closing bracket and adds a 22nd value. The text reader points at that value, column
  // 93, while the two tree readers report a length of 22, each in its own words.
  const std::string too_long = all_null.substr(0, all_null.size() - 1) + ",1]";
  const MessageCase cases[] = {
      all(R"(["m","c",[],null,null,5])", kMinimalMessage),
      all(R"(["m","c",[],null,null,5,null,"TEXT",true])",
          minimal_but({{R"("isStarred":false)", R"("isStarred":true)"}})),
      all(all_null, kMinimalMessage),
      all(R"(["m","c",[],null,null])", "invalid length 5, expected struct Message with 21 elements",
          " at line 1 column 22"),
      all(R"(["m","c"])", "invalid length 5, expected struct Message with 21 elements",
          " at line 1 column 9"),
      all(R"(["m"])", "invalid length 1, expected struct Message with 21 elements",
          " at line 1 column 5"),
      all("[]", "invalid length 0, expected struct Message with 21 elements",
          " at line 1 column 2"),
      all(R"(["m","c",[],null,null,null])", "invalid type: null, expected i64",
          " at line 1 column 26"),
      {too_long, "trailing characters at line 1 column 93",
       "invalid length 22, expected fewer elements in array",
       "invalid length 22, expected 21 elements in sequence"},
  };
  check(cases);
}

// The text reader stops at the second key before looking at its value: column 63 is the closing
// quote of the second "editedAt", and 41 that of the second "id".
TEST(Message, RepeatedKeyRefusedExceptFromAParsedValue) {
  // In the first row an earlier null still counts as given, so the 7 is a duplicate on the text
  // and content paths, while the value path keeps the later 7. The second row repeats the same
  // value and is refused all the same.
  const MessageCase cases[] = {
      {"{" REQUIRED_KEYS R"(,"editedAt":null,"editedAt":7})",
       "duplicate field `editedAt` at line 1 column 63",
       minimal_but({{R"("editedAt":null)", R"("editedAt":7)"}}), "duplicate field `editedAt`"},
      {"{" REQUIRED_KEYS R"(,"id":"m"})", "duplicate field `id` at line 1 column 41",
       kMinimalMessage, "duplicate field `id`"},
  };
  check(cases);
}

// Gives every field of the message a value other than its default, and the times all differ, so a
// key that is dropped, swapped or bound to the wrong field changes the output.
Message full_message() {
  Message m;
  m.id = "m1";
  m.chatId = "c1";
  m.content = {RichTextBlock{BlockType::Heading1, {RichTextSpan{.text = "Hi", .bold = true}}}};
  m.voiceFile = "voice/ab.m4a";
  m.voiceDurationMs = 1500;
  m.createdAt = 1700000000000;
  m.editedAt = 1700000000500;
  m.type = MessageType::Voice;
  m.isStarred = true;
  m.imageFiles = {"images/cd.jpg"};
  m.fileAttachments = {FileAttachment{"files/ef.bin", "a.pdf", std::nullopt, 12}};
  m.tags = {"work"};
  m.reminderAt = 1700000100000;
  m.checklistItems = {ChecklistItem{"i1", "milk", true}};
  m.reactions = {"👍"};
  // Holds a real line break, which the expected texts show as the two characters backslash and n,
  // so escaping is covered as well.
  m.transcript = "line1\nline2";
  m.replyToId = "m0";
  m.replyToPreview = "earlier";
  m.replyToType = MessageType::Checklist;
  m.replyToCreatedAt = 1699999999999;
  m.authorDeviceId = "dev-1";
  return m;
}

// Writes one message in both key orders, compares the exact text, then reads each back through
// every path. A new field has to be added to full_message and to both expected texts.
TEST(Message, TextFormInDeclarationOrderValueFormSorted) {
  const Message m = full_message();
  std::string text;
  message_write_json(m, text);
  EXPECT_EQ(text,
            R"({"id":"m1","chatId":"c1","content":[{"type":"HEADING1","spans":[{"text":"Hi",)"
            R"("bold":true,"italic":false,"underline":false,"strikethrough":false,"color":null,)"
            R"("link":null,"inlineImage":null}]}],"voiceFile":"voice/ab.m4a",)"
            R"("voiceDurationMs":1500,"createdAt":1700000000000,"editedAt":1700000000500,)"
            R"("type":"VOICE","isStarred":true,"imageFiles":["images/cd.jpg"],)"
            R"("fileAttachments":[{"file":"files/ef.bin","name":"a.pdf","mimeType":null,)"
            R"("sizeBytes":12}],"tags":["work"],"reminderAt":1700000100000,)"
            R"("checklistItems":[{"id":"i1","text":"milk","checked":true}],"reactions":["👍"],)"
            R"("transcript":"line1\nline2","replyToId":"m0","replyToPreview":"earlier",)"
            R"("replyToType":"CHECKLIST","replyToCreatedAt":1699999999999,)"
            R"("authorDeviceId":"dev-1"})");
  // Sorting reaches nested objects too: the checklist item is written as checked, id, text here
  // but as id, text, checked above. Arrays keep their order in both forms.
  std::string sorted = json::to_json_text(message_to_json_value(m));
  EXPECT_EQ(sorted,
            R"({"authorDeviceId":"dev-1","chatId":"c1","checklistItems":[{"checked":true,)"
            R"("id":"i1","text":"milk"}],"content":[{"spans":[{"bold":true,"color":null,)"
            R"("inlineImage":null,"italic":false,"link":null,"strikethrough":false,"text":"Hi",)"
            R"("underline":false}],"type":"HEADING1"}],"createdAt":1700000000000,)"
            R"("editedAt":1700000000500,"fileAttachments":[{"file":"files/ef.bin",)"
            R"("mimeType":null,"name":"a.pdf","sizeBytes":12}],"id":"m1",)"
            R"("imageFiles":["images/cd.jpg"],"isStarred":true,"reactions":["👍"],)"
            R"("reminderAt":1700000100000,"replyToCreatedAt":1699999999999,"replyToId":"m0",)"
            R"("replyToPreview":"earlier","replyToType":"CHECKLIST","tags":["work"],)"
            R"("transcript":"line1\nline2","type":"VOICE","voiceDurationMs":1500,)"
            R"("voiceFile":"voice/ab.m4a"})");

  // Key order must not matter to a reader, so both texts have to give back an equal message from
  // text, from a value and from content.
  for (const std::string& form : {text, sorted}) {
    EXPECT_EQ(message_from_json_str(form), m);
    auto value = json::parse_json(form);
    // Stops the test here if parsing failed, because the next line dereferences the result.
    ASSERT_TRUE(value);
    EXPECT_EQ(message_from_json_value(*value), m);
    EXPECT_EQ(json::from_content<Message>(*json::parse_json_content(form)), m);
  }
  // Goes through the value form without any text in between, so a loss in the conversion itself
  // cannot be put down to writing or parsing.
  EXPECT_EQ(message_from_json_value(message_to_json_value(m)), m);
}

// White space is allowed around every token and after the document, but other characters after the
// closing brace are not.
TEST(Message, SpacedAndReorderedTextReadsTheSame) {
  auto spaced = message_from_json_str(
      " {\r\n\t\"createdAt\" : 5 ,\n \"reactions\" : [ \"x\" , \"y\" ] ,\n"
      " \"chatId\" : \"c\" , \"id\" : \"m\" } \n");
  // Stops with the reader's error in the output, as the message is dereferenced below.
  ASSERT_TRUE(spaced) << spaced.error().render();
  std::string out;
  message_write_json(*spaced, out);
  // Writing gives the compact form in declaration order, whatever the spacing and key order of the
  // input were.
  EXPECT_EQ(out, minimal_but({{R"("reactions":[])", R"("reactions":["x","y"])"}}));
  EXPECT_EQ(message_from_json_str("{\n\"id\":\"m\",\n\"chatId\":\"c\"\n}").error().render(),
            "missing field `createdAt` at line 4 column 1");
  // The object takes 37 bytes and the space one more, so the stray x is at column 39.
  EXPECT_EQ(message_from_json_str("{" REQUIRED_KEYS "} x").error().render(),
            "trailing characters at line 1 column 39");
}

// A list has no writer of its own among the message functions; the vector is written by the JSON
// layer, and each element must match the text of a single message.
TEST(Message, ListIsAnArrayOfMessageTexts) {
  Message a = *message_from_json_str("{" REQUIRED_KEYS "}");
  Message b = a;
  // Only the id differs, so the second expected text needs a single replacement, and the two
  // elements cannot be mistaken for each other.
  b.id = "n";
  std::string out;
  json::write(std::vector<Message>{a, b}, out);
  EXPECT_EQ(out, "[" + kMinimalMessage + "," + minimal_but({{R"("id":"m")", R"("id":"n")"}}) + "]");
  // The writer appends, so without clearing, the empty list would follow the first one.
  out.clear();
  json::write(std::vector<Message>{}, out);
  EXPECT_EQ(out, "[]");
}

#undef REQUIRED_KEYS

}  // namespace
}  // namespace vyr_core
