/*
 * Checks the tombstone record against exact text, covering its line form, the extraction of the
 * message identifier and the trip from event to record and back. Line cases go through
 * rewrite_tombstone_line, which gives either the rewritten line or the rendered error, so one
 * table holds both outcomes. Event cases start from tombstoned_event, which parses a full event
 * line around a given payload.
 */
#include "records/message_tombstone.h"

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/read.h"

namespace vyr_core {
namespace {

// The written form, compared byte for byte, so key order and the object form of hlc matter. The
// event built by tombstoned_event carries the same values, which lets the last test expect this
// line too.
const std::string kTombstoneLine =
    R"({"eventId":"e1","hlc":{"physicalMs":1000,"logical":2,"nodeId":"dev-a"},)"
    R"("originDevice":"dev-a","chatId":"c1","profileId":"p1","profileName":"Work",)"
    R"("messageId":"m1"})";

// Columns count from 1, so the size of a one-line text is the column of its last byte. An error
// found at the closing bracket of a 30-byte line is at column 30.
std::string tombstone_at_end(std::string_view text) {
  return fmt::format(" at line 1 column {}", text.size());
}

// The line read and written back, or the error.
std::string rewrite_tombstone_line(std::string_view line) {
  auto record = message_tombstone_record_parse_line(line);
  if (!record) return record.error().render();
  std::string out;
  message_tombstone_record_write_json(*record, out);
  return out;
}

TEST(MessageTombstoneRecord, LinesReadAndWrittenBack) {
  // Differs from the written form in three ways that must all vanish on rewriting: other key
  // order, an unknown key with nested content, and hlc as an array.
  const std::string reordered =
      R"({"messageId":"m1","profileName":"Work","chatId":"c1","x":{"y":[null]},)"
      R"("profileId":"p1","originDevice":"dev-a","hlc":[1000,2,"dev-a"],"eventId":"e1"})";
  // Both profile keys are left out and come back as empty strings. The empty messageId is accepted
  // too, since parsing does not judge values.
  const std::string no_profile =
      R"({"eventId":"e","hlc":[1,0,"n"],"originDevice":"o","chatId":"c","messageId":""})";
  // A missing profileId has a default, but an explicit null is refused. The text up to and
  // including null is 47 bytes long, hence column 47.
  const std::string null_profile =
      R"({"eventId":"e","hlc":[1,0,"n"],"profileId":null,"originDevice":"o"})";
  const std::string no_message = R"({"eventId":"e","hlc":[1,0,"n"],"originDevice":"o",)"
                                 R"("chatId":"c"})";
  // Several required keys are missing; the error names eventId, the first in the record's order.
  const std::string no_event_no_chat = R"({"messageId":"m","hlc":[1,0,"n"]})";
  const std::string seven = R"(["e1",[1000,2,"dev-a"],"dev-a","c1","p1","Work","m1"])";
  const std::string six = R"(["e",[1,0,"n"],"o","c","p","P"])";
  // Reports length 6, not 4: the fifth and sixth elements are the profile fields and take their
  // defaults, so the first absent element without a default is the seventh, after six others. With
  // three elements chatId is already absent, so that error says 3.
  const std::string four = R"(["e",[1,0,"n"],"o","c"])";
  const std::string three = R"(["e",[1,0,"n"],"o"])";
  // The error points at the extra 1, one byte before the closing bracket, so the expected column
  // comes from the text without its last byte. With only a comma after the seventh value, the
  // error is a trailing comma at the bracket itself.
  const std::string eight = R"(["e",[1,0,"n"],"o","c","p","P","m",1])";
  const std::string eight_comma = R"(["e",[1,0,"n"],"o","c","p","P","m",])";
  struct Case {
    std::string line;
    std::string want;  // the rewritten line, or the error
  };
  // A repeated key is reported at the closing quote of its second appearance: the first pair with
  // its brace and comma takes 15 bytes and the quoted eventId 9 more, giving column 24. A missing
  // nodeId is reported at the brace closing the inner hlc object, not at the end of the line.
  const Case cases[] = {
      {kTombstoneLine, kTombstoneLine},
      {reordered, kTombstoneLine},
      {seven, kTombstoneLine},
      {kTombstoneLine + "  \t", kTombstoneLine},
      {kTombstoneLine + "\r", kTombstoneLine},
      {no_profile,
       R"({"eventId":"e","hlc":{"physicalMs":1,"logical":0,"nodeId":"n"},"originDevice":"o",)"
       R"("chatId":"c","profileId":"","profileName":"","messageId":""})"},
      {null_profile, "invalid type: null, expected a string at line 1 column 47"},
      {R"({"eventId":"e","eventId":"e"})", "duplicate field `eventId` at line 1 column 24"},
      {R"({"messageId":"a","messageId":"b"})", "duplicate field `messageId` at line 1 column 28"},
      {no_message, "missing field `messageId`" + tombstone_at_end(no_message)},
      {no_event_no_chat, "missing field `eventId`" + tombstone_at_end(no_event_no_chat)},
      {R"({"eventId":"e","hlc":{"physicalMs":1,"logical":0},"messageId":"m"})",
       "missing field `nodeId` at line 1 column 49"},
      {six, "invalid length 6, expected struct MessageTombstoneRecord with 7 elements" +
                tombstone_at_end(six)},
      {four, "invalid length 6, expected struct MessageTombstoneRecord with 7 elements" +
                 tombstone_at_end(four)},
      {three, "invalid length 3, expected struct MessageTombstoneRecord with 7 elements" +
                  tombstone_at_end(three)},
      {eight, "trailing characters" + tombstone_at_end(eight.substr(0, eight.size() - 1))},
      {eight_comma, "trailing comma" + tombstone_at_end(eight_comma)},
      {kTombstoneLine + " x", "trailing characters" + tombstone_at_end(kTombstoneLine + " x")},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"7", "invalid type: integer `7`, expected struct MessageTombstoneRecord at line 1 column 1"},
      {R"({"eventId":"e","chatId":7})",
       "invalid type: integer `7`, expected a string at line 1 "
       "column 25"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite_tombstone_line(c.line), c.want) << c.line;
}

// The payload is inserted as raw JSON, so it need not be an object. Doubled braces are literal
// ones for fmt, and the single pair is where the payload goes.
ChatEventWire tombstoned_event(std::string_view payload) {
  auto event = chat_event_wire_parse_line(
      fmt::format(R"({{"v":3,"type":"MessageTombstoned","eventId":"e1","hlc":[1000,2,"dev-a"],)"
                  R"("originDevice":"dev-a","chatId":"c1","profileId":"p1","profileName":"Work",)"
                  R"("payload":{}}})",
                  payload));
  // The error is rendered only if the check fails. That failure does not stop the test, so an
  // empty event is returned instead of reading a value that is not there.
  EXPECT_TRUE(event) << event.error().render();
  return event ? *event : ChatEventWire{};
}

TEST(MessageTombstoneRecord, MessageIdOfAnEvent) {
  struct Case {
    std::string_view payload;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {R"({"messageId":"m1","reason":"retention"})", "m1"},
      {R"({"messageId":""})", ""},
      {R"({"messageId":7})", std::nullopt},
      {R"({"messageId":null})", std::nullopt},
      {R"({"messageId":{"id":"m1"}})", std::nullopt},
      {R"({"message_id":"m1"})", std::nullopt},
      {R"(["m1"])", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    // The returned view points into the temporary event, which lives until the comparison is done.
    EXPECT_EQ(message_tombstone_message_id(tombstoned_event(c.payload)), c.want) << c.payload;
  }
  ChatEventWire other = tombstoned_event(R"({"messageId":"m1"})");
  // The payload is valid here, so only the letter case of the kind can make the result empty.
  other.type = "messagetombstoned";
  EXPECT_EQ(message_tombstone_message_id(other), std::nullopt);
}

TEST(MessageTombstoneRecord, EventToRecordAndBack) {
  // The extra payload member and v 3 of this event have no place in the record, so neither may
  // show up in the event built back from it.
  ChatEventWire event = tombstoned_event(R"({"messageId":"m1","extra":[1,2]})");
  auto id = message_tombstone_message_id(event);
  ASSERT_TRUE(id);
  MessageTombstoneRecord record = message_tombstone_record_from_event(event, *id);
  std::string line;
  message_tombstone_record_write_json(record, line);
  EXPECT_EQ(line, kTombstoneLine);

  // The move may empty the record's strings, so the line had to be written before this.
  ChatEventWire back = message_tombstone_event_from_record(std::move(record));
  std::string text;
  chat_event_wire_write_json(back, text);
  EXPECT_EQ(text, R"({"v":1,"type":"MessageTombstoned","eventId":"e1","hlc":{"physicalMs":1000,)"
                  R"("logical":2,"nodeId":"dev-a"},"originDevice":"dev-a","chatId":"c1",)"
                  R"("profileId":"p1","profileName":"Work","payload":{"messageId":"m1"}})");
}

}  // namespace
}  // namespace vyr_core
