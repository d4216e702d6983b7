/*
 * Pins down how a chat event is read from and written to its JSON forms: the log line, the value
 * tree and the parsed content. Lines go through parse and write, and the outcome, either the
 * rewritten text or the exact error with its column, is compared with a table. The tree readers
 * get the same kinds of input, but their errors carry no position and differ in places between the
 * two. Further tests cover the nesting limit, the independence of a clone and the names of the
 * event kinds.
 */
#include "records/chat_event.h"

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/read.h"

namespace vyr_core {
namespace {

// The members before "profileId", in text-form order.
const std::string kHead =
    R"("v":1,"type":"MessageTombstoned","eventId":"e1","hlc":{"physicalMs":1000,"logical":2,)"
    R"("nodeId":"dev-a"},"originDevice":"dev-a","chatId":"c1")";
// Kept apart from kHead because both members may be missing from a line; they then read as empty
// strings and are written back as such.
const std::string kProfile = R"("profileId":"p1","profileName":"Work")";

// In the format string the doubled braces stand for literal ones and the inner pair takes the
// members, so `"v":1` becomes `{"v":1}`.
std::string object(std::string_view members) { return fmt::format("{{{}}}", members); }

// Position texts: just after the first `token` in `text`, or at its end.
std::string after(std::string_view text, std::string_view token) {
  // Columns count from 1, so the offset from 0 plus the token's size is the column of the token's
  // last byte. In `{"v":1.0}` the number starts at offset 5 and is 3 long, which gives column 8.
  // The token must occur in the text, and its first occurrence must be the one at fault.
  return fmt::format(" at line 1 column {}", text.find(token) + token.size());
}
std::string at_end(std::string_view text) {
  return fmt::format(" at line 1 column {}", text.size());
}

// The line read and written back, or the error.
std::string rewrite_event_line(std::string_view line) {
  // Errors come back through the same string as rewritten lines, so one `want` column serves both
  // outcomes.
  auto event = chat_event_wire_parse_line(line);
  if (!event) return event.error().render();
  std::string out;
  chat_event_wire_write_json(*event, out);
  return out;
}

TEST(ChatEventWire, LinesReadAndWrittenBack) {
  struct Case {
    std::string line;
    std::string want;  // the rewritten line, or the error
  };
  const std::string canonical = object(kHead + "," + kProfile + R"(,"payload":{"messageId":"m1"})");
  const std::string no_profile = object(kHead + R"(,"payload":null)");
  // A missing profileId is defaulted but a null one is refused. kHead holds no null, so the first
  // match is the one at fault.
  const std::string null_profile = object(kHead + R"(,"profileId":null,"payload":1)");
  // 4294967296 is 2^32, one past the largest u32.
  const std::string v_big = R"({"v":4294967296,"type":"x"})";
  const std::string v_negative = R"({"type":"x","v":-1})";
  const std::string v_float = R"({"v":1.0})";
  const std::string no_payload = object(kHead + "," + kProfile);
  // Several required members are missing here; the error names "v", the first in declaration
  // order.
  const std::string no_v_type = R"({"eventId":"e","payload":{}})";
  // kHead.substr(6) drops `"v":1,`, which is six characters. Keys match by exact case, so "V"
  // counts as unknown and "v" as missing.
  const std::string capital_v = object(R"("V":1,)" + kHead.substr(6) + R"(,"payload":0)");
  // The value of an unknown key is skipped but still has to be valid JSON, so the second comma is
  // reported.
  const std::string bad_extra = object(kHead + R"(,"x":[1,,"payload":0)");
  // A repeated key fails even with an equal value, and the position is the end of the second key,
  // before its value. The token starts with `1,` to pass over the first "type".
  const std::string twice_type = R"({"type":"a","v":1,"type":"a"})";
  // kHead.substr(33) drops the version and the type: 6 characters for `"v":1,` and 27 for the type
  // member with its comma. An empty type and version 2 both read without complaint.
  const std::string kinds = object(R"("v":2,"type":"",)" + kHead.substr(33) + R"(,"payload":[])");
  // The payload comes back normalised: keys sorted at both levels, 1E2 as 100.0, 0.10 as 0.1, and
  // the last value of the repeated "k" kept. The envelope refuses repeated keys, the payload does
  // not.
  const std::string sorted =
      object(kHead + "," + kProfile +
             R"(,"payload":{"b":1,"a":{"d":1E2,"c":0.10},"k":"first","k":"last","n":-3})");
  const std::string array9 =
      R"([1,"MessageTombstoned","e1",[1000,2,"dev-a"],"dev-a","c1","p1","Work",{"messageId":"m1"}])";
  // The tenth element is the surplus one, so the error points at the 5.
  const std::string array10 = R"([1,"t","e",[1,0,"n"],"o","c","","",null,5])";
  const std::string array9_comma = R"([1,"t","e",[1,0,"n"],"o","c","","",null,])";
  // The error falls on the opening brace of the second value, one byte before the end, hence the
  // shortened text given to at_end.
  const std::string two_values = canonical + " {}";
  // In the array form a short input reports the index of the first required element not given. Six
  // elements end after chatId; the two profile fields are defaulted, so the length reported is 8,
  // the index of the payload. Three elements report 3, since the clock at that index has no
  // default.
  const Case cases[] = {
      {canonical, canonical},
      {" \t" + canonical + "\r", canonical},
      {no_profile, object(kHead + R"(,"profileId":"","profileName":"","payload":null)")},
      {null_profile, "invalid type: null, expected a string" + after(null_profile, "null")},
      {object(R"("v":2,)" + kHead.substr(6) + R"(,"payload":true)"),
       object(R"("v":2,)" + kHead.substr(6) +
              R"(,"profileId":"","profileName":"","payload":true)")},
      {v_big, "invalid value: integer `4294967296`, expected u32" + after(v_big, "4294967296")},
      {v_negative, "invalid value: integer `-1`, expected u32" + after(v_negative, "-1")},
      {v_float, "invalid type: floating point `1.0`, expected u32" + after(v_float, "1.0")},
      {R"({"v":"1"})", R"(invalid type: string "1", expected u32 at line 1 column 8)"},
      {no_payload, "missing field `payload`" + at_end(no_payload)},
      {no_v_type, "missing field `v`" + at_end(no_v_type)},
      {capital_v, "missing field `v`" + at_end(capital_v)},
      {object(R"("V":7,"extra":{"deep":[[{"x":null}]]},)" + kHead + R"(,"payload":0)"),
       object(kHead + R"(,"profileId":"","profileName":"","payload":0)")},
      {bad_extra, "expected value" + after(bad_extra, ",,")},
      {twice_type, "duplicate field `type`" + after(twice_type, R"(1,"type")")},
      {kinds, object(R"("v":2,"type":"",)" + kHead.substr(33) +
                     R"(,"profileId":"","profileName":"","payload":[])")},
      {sorted, object(kHead + "," + kProfile +
                      R"(,"payload":{"a":{"c":0.1,"d":100.0},"b":1,"k":"last","n":-3})")},
      {array9, canonical},
      {R"([1,"t","e",[1,0,"n"],"o","c","","",null])",
       R"({"v":1,"type":"t","eventId":"e","hlc":{"physicalMs":1,"logical":0,"nodeId":"n"},)"
       R"("originDevice":"o","chatId":"c","profileId":"","profileName":"","payload":null})"},
      {R"([1,"t","e",[1,0,"n"],"o","c","",""])",
       "invalid length 8, expected struct ChatEventWire with 9 elements at line 1 column 35"},
      {R"([1,"t","e",[1,0,"n"],"o","c"])",
       "invalid length 8, expected struct ChatEventWire with 9 elements at line 1 column 29"},
      {R"([1,"t","e"])",
       "invalid length 3, expected struct ChatEventWire with 9 elements at line 1 column 11"},
      {array10, "trailing characters" + after(array10, "null,5")},
      {array9_comma, "trailing comma" + at_end(array9_comma)},
      {two_values, "trailing characters" + at_end(two_values.substr(0, two_values.size() - 1))},
      {"null", "invalid type: null, expected struct ChatEventWire at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite_event_line(c.line), c.want) << c.line;
}

TEST(ChatEventWire, NestingLimitCountsTheEnvelope) {
  auto line_with_depth = [](int payload_levels) {
    // Each level adds one opening and one closing bracket inside the envelope's own object, so n
    // payload levels reach depth n + 1.
    return object(kHead + R"(,"payload":)" + std::string(payload_levels, '[') +
                  std::string(payload_levels, ']'));
  };
  EXPECT_TRUE(chat_event_wire_parse_line(line_with_depth(126)));
  // The text is kept in a variable because the expected column is computed from it. kHead has no
  // bracket, so the first one found opens the payload, and its offset plus 127 is the column of
  // the 127th.
  std::string too_deep = line_with_depth(127);
  auto event = chat_event_wire_parse_line(too_deep);
  ASSERT_FALSE(event);
  // The 127th bracket of the payload opens level 128.
  EXPECT_EQ(event.error().render(),
            fmt::format("recursion limit exceeded at line 1 column {}", too_deep.find('[') + 127));
}

TEST(ChatEventWire, ValueFormSortsKeysAndReadsBack) {
  // The payload's keys stand out of order at two levels, so the sorting seen below cannot come
  // from the input.
  auto event = chat_event_wire_parse_line(
      object(kHead + "," + kProfile + R"(,"payload":{"z":[1,{"y":2,"x":3}],"a":"s"})"));
  ASSERT_TRUE(event) << event.error().render();
  json::Value value = chat_event_wire_to_json_value(*event);
  EXPECT_EQ(json::to_json_text(value),
            R"({"chatId":"c1","eventId":"e1","hlc":{"logical":2,"nodeId":"dev-a",)"
            R"("physicalMs":1000},"originDevice":"dev-a","payload":{"a":"s","z":[1,{"x":3,)"
            R"("y":2}]},"profileId":"p1","profileName":"Work","type":"MessageTombstoned","v":1})");
  // Key order carries no meaning for the reader, so the sorted tree must give back an equal event.
  EXPECT_EQ(chat_event_wire_from_json_value(value), *event);
  EXPECT_EQ(chat_event_wire_from_content(*json::parse_json_content(json::to_json_text(value))),
            *event);
  // The overload for a handed-over value may take its parts, so it gets a copy of its own.
  json::Value handed_over = value;
  EXPECT_EQ(chat_event_wire_from_json_value(std::move(handed_over)), *event);
}

TEST(ChatEventWire, TreeReadersErrors) {
  struct Case {
    std::string text;
    std::string value_error;  // from a value, copied or handed over
    std::string content_error;
  };
  // The two readers differ over the repeated chatId. A value tree keeps one entry per key, so the
  // repetition is gone before the reader runs and the result is "ok"; parsed content still holds
  // both entries and fails. Surplus array elements also give different wording.
  const Case cases[] = {
      {object(kHead + R"(,"profileName":null,"payload":{})"),
       "invalid type: null, expected a string", "invalid type: null, expected a string"},
      {R"({"type":"t","payload":{"big":1}})", "missing field `v`", "missing field `v`"},
      {object(kHead), "missing field `payload`", "missing field `payload`"},
      {R"([1,"t","e",[1,0,"n"],"o","c",null,"",{}])", "invalid type: null, expected a string",
       "invalid type: null, expected a string"},
      {R"([1,"t","e",[1,0,"n"],"o","c","",""])",
       "invalid length 8, expected struct ChatEventWire with 9 elements",
       "invalid length 8, expected struct ChatEventWire with 9 elements"},
      {R"([1,"t","e",[1,0,"n"],"o","c","","",null,5])",
       "invalid length 10, expected fewer elements in array",
       "invalid length 10, expected 9 elements in sequence"},
      {object(kHead + R"(,"chatId":"c2","payload":1)"), "ok", "duplicate field `chatId`"},
      {R"("event")", R"(invalid type: string "event", expected struct ChatEventWire)",
       R"(invalid type: string "event", expected struct ChatEventWire)"},
  };
  auto outcome = [](const Result<ChatEventWire>& r) {
    return r ? std::string("ok") : r.error().render();
  };
  for (const Case& c : cases) {
    json::Value value = *json::parse_json(c.text);
    EXPECT_EQ(outcome(chat_event_wire_from_json_value(value)), c.value_error) << c.text;
    // The handed-over read comes last because `value` must not be used after the move.
    EXPECT_EQ(outcome(chat_event_wire_from_json_value(std::move(value))), c.value_error) << c.text;
    // Content is parsed afresh from the text: going through the value would lose the repeated key.
    EXPECT_EQ(outcome(chat_event_wire_from_content(*json::parse_json_content(c.text))),
              c.content_error)
        << c.text;
  }
}

TEST(ChatEventWire, CloneSharesNothing) {
  auto event = chat_event_wire_parse_line(object(kHead + R"(,"payload":{"list":[{"a":1}]})"));
  ASSERT_TRUE(event);
  ChatEventWire copy = clone_chat_event_wire(*event);
  ASSERT_EQ(copy, *event);
  // One change goes into the payload tree and one into a string of the clock. Writing the original
  // afterwards would show either of them if the clone shared that part.
  copy.payload.put("list", json::Value(json::Value::Array{}));
  copy.hlc.nodeId += "x";
  std::string out;
  chat_event_wire_write_json(*event, out);
  EXPECT_EQ(out,
            object(kHead + R"(,"profileId":"","profileName":"","payload":{"list":[{"a":1}]})"));
}

TEST(ChatEventWire, Kinds) {
  for (auto kind : {ChatEventKind::MessageCreated, ChatEventKind::MessageEdited,
                    ChatEventKind::MessageTombstoned, ChatEventKind::ChatMetadataChanged,
                    ChatEventKind::ChatTombstoned}) {
    // The round trip shows that names and kinds match each other, but it would also pass with two
    // names swapped, hence the literal spelling checked below.
    EXPECT_EQ(chat_event_kind_of(chat_event_kind_name(kind)), kind);
  }
  EXPECT_EQ(chat_event_kind_name(ChatEventKind::ChatMetadataChanged), "ChatMetadataChanged");
  // Names match by exact case; other text, the empty string included, gives no kind rather than a
  // default one.
  EXPECT_EQ(chat_event_kind_of("messageCreated"), std::nullopt);
  EXPECT_EQ(chat_event_kind_of("Foo"), std::nullopt);
  EXPECT_EQ(chat_event_kind_of(""), std::nullopt);
}

}  // namespace
}  // namespace vyr_core
