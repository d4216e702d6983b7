/*
 * Pins the JSON text of the sync messages byte for byte in both directions, error wording and
 * columns included. One sample list, ordered by variant index, feeds the write, round-trip and tag
 * tests, while the read tests send literal texts through small helpers that turn a decode into a
 * message or an error string. Tables of text and expected outcome cover malformed input, integer
 * widths and the array form. The last tests compare a received event's record with the one built
 * from its parsed value, and check where the reader stands after a message. The tests share only
 * constants, so they can run in any order.
 */
#include "sync/protocol/wire.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/read.h"
#include "records/chat_event.h"

namespace vyr_core::sync {
namespace {

// The three parts differ in value and are non-zero or non-empty, so a swapped or dropped part
// shows up in the expected texts that spell this stamp out.
const HlcTimestamp kStamp{1700000000123, 7, "node-a"};

// The names stand in variant index order, and the leading comma lets the text follow the quoted
// tag directly. A new or renamed variant must be changed here too, or the unknown-tag tests fail.
constexpr std::string_view kUnknownTail =
    ", expected one of `Challenge`, `Hello`, `Welcome`, `Event`, `Ack`, `Error`, `Secure`, "
    "`BlobRequest`, `BlobChunk`, `BlobMissing`, `BlobCancel`, `PairRequest`, `PairChallenge`, "
    "`PairAccept`, `PairReject`";

std::string unknown_variant(std::string_view tag, std::string_view position) {
  std::string out = "unknown variant `" + std::string(tag) + "`" + std::string(kUnknownTail);
  if (!position.empty()) out += " at " + std::string(position);
  return out;
}

// "ok" or the decode error's text.
std::string decode_outcome(std::string_view text) {
  auto m = wire_message_from_json_str(text);
  return m ? std::string("ok") : m.error().render();
}

WireMessage decode(std::string_view text) {
  auto m = wire_message_from_json_str(text);
  // The failure text is built only when the expectation fails, so error() is not called on a
  // successful result. The check does not stop the test: a failed decode yields a default message,
  // an empty Challenge, and the caller's own comparison then runs on that.
  EXPECT_TRUE(m) << text << ": " << m.error().render();
  return m ? std::move(*m) : WireMessage{};
}

// The parse result is dereferenced unchecked, so the text must be valid JSON. Use it for fixed
// test values, not for input whose refusal is being tested.
json::Value value_of(std::string_view text) { return *json::parse_json(text); }

// One message of every variant, with every field set away from its default.
std::vector<WireMessage> every_variant() {
  // The order must be that of the variant's alternatives, since two tests take the position in
  // this list as the index. The numbers sit at the edges of their types: seq is the largest 64-bit
  // value and totalSize the largest 32-bit one, so a narrower or signed conversion would change
  // the text. The device name holds quotes, which need escaping, and a non-ASCII letter, which
  // must pass through as it is.
  return {
      wire::Challenge{"bm9uY2U=", "psk-aead-v1"},
      wire::Hello{"dev-1", "Laptop \"Ω\"", "YXV0aA==", "psk-aead-v1", "Y24=", kStamp},
      wire::Welcome{"dev-2", "Desk"},
      wire::Event{value_of(R"({"v":1,"type":"MessageCreated","payload":{"z":[1.5,-2,null]}})")},
      wire::Ack{kStamp},
      wire::Error{"bad_auth", "HMAC mismatch"},
      wire::Secure{18446744073709551615u, "c2VhbGVk"},
      wire::BlobRequest{"ab12", "image"},
      wire::BlobChunk{"ab12", "file", 65536, 4294967295u, "Y2h1bms=", true},
      wire::BlobMissing{"ab12"},
      wire::BlobCancel{"cd34"},
      wire::PairRequest{"phone-1", "Phone", "cHVi"},
      wire::PairChallenge{"ZGVzaw=="},
      wire::PairAccept{"bm9uY2U=", "Y2lwaGVy"},
      wire::PairReject{"discovery-off"},
  };
}

TEST(WireMessageWrite, ExactTextOfEveryVariant) {
  // Entry i is the text of sample i. Fields come in declaration order, but inside the Event the
  // keys are sorted: the sample gives v, type, payload and the text has payload, type, v.
  const std::string_view expected[] = {
      R"({"type":"Challenge","nonce":"bm9uY2U=","transport":"psk-aead-v1"})",
      R"({"type":"Hello","deviceId":"dev-1","deviceName":"Laptop \"Ω\"","auth":"YXV0aA==",)"
      R"("transport":"psk-aead-v1","clientNonce":"Y24=","sinceHlc":)"
      R"({"physicalMs":1700000000123,"logical":7,"nodeId":"node-a"}})",
      R"({"type":"Welcome","deviceId":"dev-2","name":"Desk"})",
      R"({"type":"Event","event":{"payload":{"z":[1.5,-2,null]},"type":"MessageCreated","v":1}})",
      R"({"type":"Ack","upToHlc":{"physicalMs":1700000000123,"logical":7,"nodeId":"node-a"}})",
      R"({"type":"Error","code":"bad_auth","message":"HMAC mismatch"})",
      R"({"type":"Secure","seq":18446744073709551615,"data":"c2VhbGVk"})",
      R"({"type":"BlobRequest","hash":"ab12","mediaType":"image"})",
      R"({"type":"BlobChunk","hash":"ab12","mediaType":"file","offset":65536,)"
      R"("totalSize":4294967295,"data":"Y2h1bms=","isLast":true})",
      R"({"type":"BlobMissing","hash":"ab12"})",
      R"({"type":"BlobCancel","hash":"cd34"})",
      R"({"type":"PairRequest","phoneId":"phone-1","phoneName":"Phone","phonePubKey":"cHVi"})",
      R"({"type":"PairChallenge","desktopPubKey":"ZGVzaw=="})",
      R"({"type":"PairAccept","nonce":"bm9uY2U=","ciphertext":"Y2lwaGVy"})",
      R"({"type":"PairReject","reason":"discovery-off"})",
  };
  auto messages = every_variant();
  // The loop indexes both lists with one counter, so a difference in length has to end the test
  // here.
  ASSERT_EQ(messages.size(), std::size(expected));
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Ties the list position to the variant index, so an alternative moved within the variant
    // fails here even if its text is still right.
    EXPECT_EQ(messages[i].index(), i);
    EXPECT_EQ(wire_message_to_json_string(messages[i]), expected[i]);
  }
}

TEST(WireMessageWrite, EmptyDefaultsAreLeftOutAndAbsentStampIsNull) {
  EXPECT_EQ(wire_message_to_json_string(wire::Challenge{"x", ""}),
            R"({"type":"Challenge","nonce":"x"})");
  // Of the four empty members here, deviceName, transport and clientNonce vanish, while the absent
  // stamp stays as null.
  EXPECT_EQ(wire_message_to_json_string(wire::Hello{"d", "", "a", "", "", std::nullopt}),
            R"({"type":"Hello","deviceId":"d","auth":"a","sinceHlc":null})");
  EXPECT_EQ(wire_message_to_json_string(wire::Hello{"d", "", "a", "psk-aead-v1", "n", {}}),
            R"({"type":"Hello","deviceId":"d","auth":"a","transport":"psk-aead-v1",)"
            R"("clientNonce":"n","sinceHlc":null})");
  // Required texts are written even when empty.
  EXPECT_EQ(wire_message_to_json_string(wire::Secure{0, ""}),
            R"({"type":"Secure","seq":0,"data":""})");
}

TEST(WireMessageWrite, StringEscapesAndAppending) {
  // The text already in the buffer must survive, which shows that the writer appends and does not
  // clear or overwrite.
  std::string out = "prefix:";
  serialize_wire_message(wire::Error{"c\x01\x1f", "a/b\\\"\n\t\r\b\f\x7f é"}, out);
  EXPECT_EQ(out,
            "prefix:{\"type\":\"Error\",\"code\":\"c\\u0001\\u001f\",\"message\":"
            "\"a/b\\\\\\\"\\n\\t\\r\\b\\f\x7f é\"}");
}

TEST(WireMessageRead, EveryVariantRoundTrips) {
  for (const WireMessage& m : every_variant()) {
    std::string text = wire_message_to_json_string(m);
    auto back = wire_message_from_json_str(text);
    ASSERT_TRUE(back) << text << ": " << back.error().render();
    // The Event sample was built from a value, while the one read back comes from text in the
    // writer's own form and so is held as text. The comparison therefore also needs a payload to
    // be equal across its two forms.
    EXPECT_EQ(*back, m) << text;
    // Writing the decoded message again must give the same bytes, which catches a difference that
    // the equality operator might not see.
    EXPECT_EQ(wire_message_to_json_string(*back), text);
  }
}

TEST(WireMessageRead, TagsAndIndices) {
  auto messages = every_variant();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    std::string_view tag = wire_message_tag(messages[i]);
    EXPECT_EQ(wire_message_tag_from_str(tag), i) << tag;
  }
  // Tags are matched with case, so the lower-case form of a real tag is unknown.
  auto unknown = wire_message_tag_from_str("hello");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().render(), unknown_variant("hello", ""));
}

TEST(WireMessageRead, FieldsDefaultsAndOrder) {
  // The tag may come after the fields; an empty default is empty when missing.
  EXPECT_EQ(decode(R"({"nonce":"x","type":"Challenge"})"), WireMessage(wire::Challenge{"x", ""}));
  // Leaves out both kinds of optional field at once: the three empty-default texts read as empty
  // and the stamp as absent. The next case gives the stamp as null and must yield an equal
  // message, so a receiver can't tell the two apart.
  EXPECT_EQ(decode(R"({"type":"Hello","deviceId":"d","auth":"a"})"),
            WireMessage(wire::Hello{"d", "", "a", "", "", std::nullopt}));
  EXPECT_EQ(decode(R"({"type":"Hello","deviceId":"d","auth":"a","sinceHlc":null})"),
            WireMessage(wire::Hello{"d", "", "a", "", "", std::nullopt}));
  // A stamp may also come as an array in the order physicalMs, logical, nodeId, here 5, 0 and "n",
  // even though its message is in object form.
  EXPECT_EQ(decode(R"({"type":"Hello","deviceId":"d","auth":"a","sinceHlc":[5,0,"n"]})"),
            WireMessage(wire::Hello{"d", "", "a", "", "", HlcTimestamp{5, 0, "n"}}));
  // White space between all tokens, escapes in keys and the tag.
  EXPECT_EQ(decode(" \n{ \"typ\\u0065\" :\t\"Blob\\u004dissing\" ,\r\n \"hash\" : \"a\" } \n"),
            WireMessage(wire::BlobMissing{"a"}));
  // Unknown members are dropped whatever they hold.
  EXPECT_EQ(decode(R"({"type":"Welcome","deviceId":"a","name":"b","extra":[1,{"x":2}],"extra":0})"),
            WireMessage(wire::Welcome{"a", "b"}));
  // Any text is accepted: no base64 or transport is judged here.
  EXPECT_EQ(decode(R"({"type":"Secure","seq":3,"data":""})"), WireMessage(wire::Secure{3, ""}));
  EXPECT_EQ(decode(R"({"type":"Challenge","nonce":"!","transport":"other"})"),
            WireMessage(wire::Challenge{"!", "other"}));
}

TEST(WireMessageRead, EventHoldsAnyValueSortedWithTheLaterOfRepeatedKeys) {
  // A JSON null counts as a present event and equals the default payload. Leaving the member out
  // is an error instead, tested among the field errors.
  EXPECT_EQ(decode(R"({"type":"Event","event":null})"), WireMessage(wire::Event{}));
  EXPECT_EQ(decode(R"({"type":"Event","event":{"k":1,"k":2}})"),
            WireMessage(wire::Event{value_of(R"({"k":2})")}));
  // Only the outer object's member is the tag.
  auto m = decode(R"({"type":"Event","event":{"v":1,"type":"MessageCreated","chatId":"c"}})");
  // The inner "type" reaches the output as plain data, and the keys that arrived as v, type,
  // chatId leave sorted.
  EXPECT_EQ(wire_message_to_json_string(m),
            R"({"type":"Event","event":{"chatId":"c","type":"MessageCreated","v":1}})");
  // Numbers keep their kind.
  m = decode(R"({"type":"Event","event":[0,-1,1.0,1e2,18446744073709551616]})");
  // An integer stays an integer and 1.0 stays a float. 1e2 is a float too and comes out as 100.0,
  // while 18446744073709551616 is one more than 64 unsigned bits can hold, so it turns into a
  // float and loses its exact digits.
  EXPECT_EQ(wire_message_to_json_string(m),
            R"({"type":"Event","event":[0,-1,1.0,100.0,1.8446744073709552e+19]})");
}

TEST(WireMessageRead, EventCarriesAChatEventWithSortedKeys) {
  ChatEventWire e;
  e.type = "MessageTombstoned";
  e.eventId = "e1";
  e.hlc = kStamp;
  e.originDevice = "dev-1";
  e.chatId = "c1";
  e.payload = value_of(R"({"messageId":"m1"})");
  // Goes through the value form, so the stamp's keys are sorted as well: logical, nodeId,
  // physicalMs. A stamp that is a field of a message, as in Ack, keeps its declaration order
  // instead. The profile texts and v are not set above, so their defaults show in the expected
  // text.
  const std::string text =
      wire_message_to_json_string(wire::Event{chat_event_wire_to_json_value(e)});
  EXPECT_EQ(text, R"({"type":"Event","event":{"chatId":"c1","eventId":"e1","hlc":)"
                  R"({"logical":7,"nodeId":"node-a","physicalMs":1700000000123},)"
                  R"("originDevice":"dev-1","payload":{"messageId":"m1"},"profileId":"",)"
                  R"("profileName":"","type":"MessageTombstoned","v":1}})");
  auto m = wire_message_from_json_str(text);
  ASSERT_TRUE(m);
  // Moves the event out of the decoded message, so m must not be read for its content after this.
  auto back = chat_event_wire_from_json_value(std::move(std::get<wire::Event>(*m).event));
  ASSERT_TRUE(back) << back.error().render();
  EXPECT_EQ(*back, e);
}

// Both members are views, so a table may hold string literals but not texts built on the spot,
// whose storage would be gone before the check.
struct ErrorCase {
  std::string_view text;
  std::string_view error;
};

void expect_errors(std::span<const ErrorCase> cases) {
  // A text that decodes gives "ok", which differs from the expected error and so fails. The check
  // is not fatal, and the remaining cases still run.
  for (const ErrorCase& c : cases) EXPECT_EQ(decode_outcome(c.text), c.error) << c.text;
}

TEST(WireMessageRead, ErrorsOfTheTextCarryThePosition) {
  // Columns count from 1. A syntax error points at the offending character; a refused scalar at
  // its last one, so null after the eight characters of {"type": gives 12; a refused array or
  // object at the character before it, so ["Ack"] in the same place gives 8. The repeated "type"
  // is reported at column 40, the closing quote of the second key, before its value is read.
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"x", "expected value at line 1 column 1"},
      {"null",
       "invalid type: null, expected internally tagged enum WireMessage at line 1 column 4"},
      {"true",
       "invalid type: boolean `true`, expected internally tagged enum WireMessage at line "
       "1 column 4"},
      {"-5",
       "invalid type: integer `-5`, expected internally tagged enum WireMessage at line 1 "
       "column 2"},
      {"1.5",
       "invalid type: floating point `1.5`, expected internally tagged enum WireMessage "
       "at line 1 column 3"},
      {R"("abc")",
       "invalid type: string \"abc\", expected internally tagged enum WireMessage at "
       "line 1 column 5"},
      {R"({"nonce":"x"})", "missing field `type` at line 1 column 13"},
      {"[]", "missing field `type` at line 1 column 2"},
      {"{}", "missing field `type` at line 1 column 2"},
      {R"({"type":1})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"type":["Ack"]})",
       "invalid type: sequence, expected variant identifier at line 1 column 8"},
      {R"([{"a":1}])", "invalid type: map, expected variant identifier at line 1 column 1"},
      {R"({"type":"Ack","upToHlc":[1,0,"n"],"type":"Ack"})",
       "duplicate field `type` at line 1 column 40"},
      {R"({"type":"Challenge","nonce":"x"}{})", "trailing characters at line 1 column 33"},
      {"{\"type\":\"Challenge\",\"nonce\":\"x\"}\n x", "trailing characters at line 2 column 2"},
      {R"({"type":"Welcome","deviceId":"a","name":"b","extra":})",
       "expected value at line 1 column 53"},
      {R"({"type":"Welcome","deviceId":"a","name":"b",})", "trailing comma at line 1 column 45"},
      {R"({"type":"Welcome","deviceId":"a" "name":"b"})",
       "expected `,` or `}` at line 1 column 34"},
      {R"({"type":"Welcome","deviceId")", "EOF while parsing an object at line 1 column 28"},
      {R"(["BlobMissing","a")", "EOF while parsing a list at line 1 column 18"},
      {R"({"type":"Error","code":"a","message":"b\q"})", "invalid escape at line 1 column 41"},
  };
  expect_errors(cases);
}

TEST(WireMessageRead, UnknownVariantsAreJudgedWhenTheTagIsRead) {
  // The opening {"type": takes 8 characters and "hello" with its quotes 7 more, so the error
  // stands at column 15, the tag's closing quote.
  EXPECT_EQ(decode_outcome(R"({"type":"hello"})"), unknown_variant("hello", "line 1 column 15"));
  // The text is cut off inside a later key, yet the tag's error is reported and not an end of
  // input, because reading stops at the tag.
  EXPECT_EQ(decode_outcome(R"({"type":"HELLO","deviceId":"d","au)"),
            unknown_variant("HELLO", "line 1 column 15"));
  // Here auth has already been read and kept when the tag arrives at columns 20 to 26, and the
  // input then ends without a closing brace. The unknown tag is still the error.
  EXPECT_EQ(decode_outcome(R"({"auth":"a","type":"Hallo")"),
            unknown_variant("Hallo", "line 1 column 26"));
  EXPECT_EQ(decode_outcome(R"(["Nope",)"), unknown_variant("Nope", "line 1 column 7"));
  EXPECT_EQ(decode_outcome(R"({"type":""})"), unknown_variant("", "line 1 column 10"));
  // A syntax error before the tag still comes first.
  EXPECT_EQ(decode_outcome(R"({"x":[1,,"type":"hello"})"), "expected value at line 1 column 9");
}

TEST(WireMessageRead, ErrorsOfTheFieldsCarryNoPosition) {
  // Where several fields are missing, the first in declaration order is named: the BlobChunk text
  // lacks both offset and data, and the error names offset. Faults inside a stamp carry no
  // position either. The integer cases lie one step outside their range, 9223372036854775808 above
  // i64 and -2147483649 below i32, and 1e3 is refused as a float although its value is whole.
  const ErrorCase cases[] = {
      {R"({"type":"Hello"})", "missing field `deviceId`"},
      {R"({"type":"Hello","deviceId":"d"})", "missing field `auth`"},
      {"{\"type\":\"BlobChunk\",\n\"hash\":\"h\",\"mediaType\":\"m\",\"totalSize\":1,"
       "\"isLast\":true}",
       "missing field `offset`"},
      {R"({"type":"Event"})", "missing field `event`"},
      {R"({"type":"BlobMissing","hash":"a","hash":"b"})", "duplicate field `hash`"},
      {R"({"type":"Challenge","nonce":"x","transport":"a","transport":"a"})",
       "duplicate field `transport`"},
      {R"({"type":"Challenge","nonce":"x","transport":null})",
       "invalid type: null, expected a string"},
      {R"({"type":"Hello","deviceId":"d","auth":"a","deviceName":null})",
       "invalid type: null, expected a string"},
      {R"({"type":"Welcome","deviceId":7,"name":"b"})",
       "invalid type: integer `7`, expected a string"},
      {R"({"type":"Ack","upToHlc":null})", "invalid type: null, expected struct HlcTimestamp"},
      {R"({"type":"Ack","upToHlc":"1"})",
       "invalid type: string \"1\", expected struct HlcTimestamp"},
      {R"({"type":"Ack","upToHlc":{"physicalMs":1,"logical":0,"nodeId":"a","nodeId":"b"}})",
       "duplicate field `nodeId`"},
      {R"({"type":"Ack","upToHlc":{"physicalMs":1,"nodeId":"a"}})", "missing field `logical`"},
      {R"({"type":"Ack","upToHlc":[1,0]})",
       "invalid length 2, expected struct HlcTimestamp with 3 elements"},
      {R"({"type":"Ack","upToHlc":[1,0,"a",4]})",
       "invalid length 4, expected 3 elements in sequence"},
      {R"({"type":"Ack","upToHlc":{"physicalMs":9223372036854775808,"logical":0,"nodeId":"a"}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"Ack","upToHlc":{"physicalMs":1,"logical":-2147483649,"nodeId":"a"}})",
       "invalid value: integer `-2147483649`, expected i32"},
      {R"({"type":"Hello","deviceId":"d","auth":"a","sinceHlc":{"physicalMs":1e3,"logical":0,"nodeId":"a"}})",
       "invalid type: floating point `1000.0`, expected i64"},
      {R"({"type":"Hello","deviceId":"d","auth":"a","sinceHlc":true})",
       "invalid type: boolean `true`, expected struct HlcTimestamp"},
      {R"({"type":"BlobChunk","hash":"h","mediaType":"m","offset":1,"totalSize":1,"data":"",)"
       R"("isLast":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"BlobChunk","hash":"h","mediaType":"m","offset":1,"totalSize":1,"data":"",)"
       R"("isLast":"true"})",
       "invalid type: string \"true\", expected a boolean"},
  };
  expect_errors(cases);
}

TEST(WireMessageRead, IntegerWidths) {
  // The argument goes into the text as it is, so it can be any JSON value, a quoted string or an
  // array included, and not just digits.
  auto chunk = [](std::string_view offset) {
    return R"({"type":"BlobChunk","hash":"h","mediaType":"m","offset":)" + std::string(offset) +
           R"(,"totalSize":0,"data":"","isLast":false})";
  };
  auto secure = [](std::string_view seq) {
    return R"({"type":"Secure","seq":)" + std::string(seq) + R"(,"data":""})";
  };
  // The texts are joined at run time and so are owned by the table, unlike those of ErrorCase. The
  // two overflows are worded differently: 4294967296 is still read as an integer and is an invalid
  // value for u32, whereas 18446744073709551616 has already become a float and is an invalid type
  // for u64.
  const std::pair<std::string, std::string_view> cases[] = {
      {chunk("4294967295"), "ok"},
      {chunk("0"), "ok"},
      {chunk("4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {chunk("-1"), "invalid value: integer `-1`, expected u32"},
      {chunk("5.0"), "invalid type: floating point `5.0`, expected u32"},
      {chunk("\"5\""), "invalid type: string \"5\", expected u32"},
      {chunk("[5]"), "invalid type: sequence, expected u32"},
      {secure("18446744073709551615"), "ok"},
      {secure("18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {secure("1.0"), "invalid type: floating point `1.0`, expected u64"},
      {secure("1e0"), "invalid type: floating point `1.0`, expected u64"},
      {secure("-1"), "invalid value: integer `-1`, expected u64"},
      {secure("null"), "invalid type: null, expected u64"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(decode_outcome(text), error) << text;
  auto m = decode(chunk("4294967295"));
  // The outcome "ok" alone would not show a number that was cut or changed on the way, so the
  // largest offset is checked by value.
  EXPECT_EQ(std::get<wire::BlobChunk>(m).offset, 4294967295u);
}

TEST(WireMessageRead, ArrayForm) {
  EXPECT_EQ(decode(R"(["BlobMissing","a"])"), WireMessage(wire::BlobMissing{"a"}));
  // A trailing empty-default field may be left out of the array.
  EXPECT_EQ(decode(R"(["Challenge","n"])"), WireMessage(wire::Challenge{"n", ""}));
  EXPECT_EQ(decode(R"(["Ack",[1,2,"x"]])"), WireMessage(wire::Ack{HlcTimestamp{1, 2, "x"}}));
  // Fields are matched by position, so deviceName has to be given as "" for "a" to land in auth.
  // The three fields after auth can be left out.
  EXPECT_EQ(decode(R"(["Hello","d","","a"])"),
            WireMessage(wire::Hello{"d", "", "a", "", "", std::nullopt}));
  EXPECT_EQ(decode(R"(["Hello","d","n","a","t","c",null])"),
            WireMessage(wire::Hello{"d", "n", "a", "t", "c", std::nullopt}));
  // With too few elements, the length in the error is the zero-based position of the first
  // required field not given: after "d", Hello can do without deviceName at 1 but not auth at 2,
  // hence 2. With too many, it is the number of elements after the tag, so Welcome with a, b and c
  // gives 3.
  const ErrorCase cases[] = {
      {R"(["BlobMissing"])",
       "invalid length 0, expected struct variant WireMessage::BlobMissing with 1 element"},
      {R"(["BlobMissing","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["Hello","d"])",
       "invalid length 2, expected struct variant WireMessage::Hello with 6 elements"},
      {R"(["BlobChunk","h","m"])",
       "invalid length 2, expected struct variant WireMessage::BlobChunk with 6 elements"},
      {R"(["Welcome","a","b","c"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["Secure",-1,""])", "invalid value: integer `-1`, expected u64"},
      {R"(["Challenge",null])", "invalid type: null, expected a string"},
  };
  expect_errors(cases);
}

// Builds an Event whose value is that many arrays, one inside the other, with the innermost empty.
// It needs at least one level, since zero would leave the member without a value.
std::string nested_event(int levels) {
  return R"({"type":"Event","event":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

TEST(WireMessageRead, NestingLimitCountsTheFrameObject) {
  // The frame's object is level 1, so 126 arrays inside it reach level 127.
  EXPECT_EQ(decode_outcome(nested_event(126)), "ok");
  // The part before the arrays is 24 characters long, so the 127th opening bracket, which would be
  // level 128, stands at column 24 + 127 = 151.
  EXPECT_EQ(decode_outcome(nested_event(127)), "recursion limit exceeded at line 1 column 151");
  // In the array form the outer array takes level 1 in place of the object, so the same 126 inner
  // arrays still fit.
  std::string in_array = "[\"Event\"," + std::string(126, '[') + std::string(126, ']') + "]";
  EXPECT_EQ(decode_outcome(in_array), "ok");
  // Unknown members count too.
  std::string unknown = R"({"type":"BlobMissing","hash":"a","x":)" + std::string(127, '[') +
                        std::string(127, ']') + "}";
  // Members that will be dropped are still read in full, so they can't be used to go deeper. The
  // part before the arrays is 37 characters here, and 37 + 127 gives column 164.
  EXPECT_EQ(decode_outcome(unknown), "recursion limit exceeded at line 1 column 164");
}

TEST(WireMessageRead, BytesMustBeUtf8) {
  const std::string good = "{\"type\":\"Welcome\",\"deviceId\":\"a\",\"name\":\"\xc3\xa9\"} \r\n";
  auto m = wire_message_from_json_slice(as_bytes(good));
  ASSERT_TRUE(m) << m.error().render();
  EXPECT_EQ(std::get<wire::Welcome>(*m).name, "\xc3\xa9");
  // 0xc3 opens a two-byte sequence, but 0x28 is not a continuation byte. Columns count bytes: the
  // name's opening quote is byte 41, so the bad pair takes bytes 42 and 43.
  const std::string bad = "{\"type\":\"Welcome\",\"deviceId\":\"a\",\"name\":\"\xc3\x28\"}";
  auto refused = wire_message_from_json_slice(as_bytes(bad));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(), "invalid unicode code point at line 1 column 43");
}

// A received Event reaches its record from the kept text when the event is written as the
// writer writes it, else from its value: either way the record, its written line and the
// refusal are those of the value the event reads as.
TEST(WireMessageRead, ReceivedEventGivesTheRecordOfItsValue) {
  // In the writer's own form throughout: no white space, keys sorted at each depth, and the short
  // escapes used where they exist. Changing any of this would make the reader hold a value instead
  // of the text, and the first case would fail.
  const std::string kCanonical =
      R"({"chatId":"c1","eventId":"e1","hlc":{"logical":7,"nodeId":"n","physicalMs":5},)"
      R"("originDevice":"d","payload":{"a":[1,-2,1.5],"t":"x\"\n\u0001"},"profileId":"",)"
      R"("profileName":"","type":"MessageCreated","v":1})";
  // The flag tells how the frame's reader held the event, not whether a record can be made of it.
  // The lone ["MessageCreated"] is kept as text and then refused as a record, while the spaced,
  // unsorted event is held as a value and may still give one.
  const struct {
    std::string event;
    bool kept;  // read from its text
  } cases[] = {
      {kCanonical, true},
      {R"(["MessageCreated","e1",[5,7,"n"],"d","c1","","",{"b":{}},1])", true},
      {R"({"chatId":"c1","eventId":"e1","hlc":[5,7,"n"],"originDevice":"d","payload":null,)"
       R"("type":"T","v":4294967295})",
       true},
      // Refused with the tree reader's words, no position.
      {R"(["MessageCreated"])", true},
      {R"({"chatId":"c1","eventId":"e1","hlc":[5,7,"n"],"originDevice":"d","type":"T","v":1})",
       true},
      {R"({"chatId":"c1","eventId":"e1","hlc":[5,7,"n"],"originDevice":"d","payload":1,)"
       R"("profileId":null,"type":"T","v":1})",
       true},
      {R"({"chatId":"c1","eventId":"e1","hlc":[5,7,"n"],"originDevice":"d","payload":1,)"
       R"("type":"T","v":1.0})",
       true},
      {R"({"chatId":"c1","eventId":"e1","hlc":[5,7,"n"],"originDevice":"d","payload":1,)"
       R"("type":"T","v":4294967296})",
       true},
      {R"({"chatId":"c1","hlc":{"logical":7,"physicalMs":5},"payload":1})", true},
      {"null", true},
      {R"("text")", true},
      // Not as the writer writes it: white space, unsorted or repeated keys, other escapes
      // and number forms.
      {R"({ "v":1, "type":"MessageCreated", "eventId":"e1", "hlc":{"physicalMs":5,)"
       R"("logical":7,"nodeId":"n"},"originDevice":"d","chatId":"c1",)"
       R"("payload":{"t":"x\"\n\u0001","a":[1,-2,1.5]}})",
       false},
      {R"({"chatId":"\u0063\/1","eventId":"e1","hlc":[5,7,"n"],"originDevice":"d",)"
       R"("payload":{"a":1E0,"a":-0},"type":"T","v":1})",
       false},
      {R"({"v":1,"v":1,"chatId":"c1"})", false},
      {R"({"v":1.0e0,"chatId":"c1","eventId":"e1","hlc":[5,7,"n"],"originDevice":"d",)"
       R"("payload":1,"type":"T"})",
       false},
  };
  for (const auto& c : cases) {
    const std::string frame = R"({"type":"Event","event":)" + c.event + "}";
    auto m = wire_message_from_json_str(frame);
    ASSERT_TRUE(m) << frame << ": " << m.error().render();
    // A reference into m, moved from further down, so the check of text() has to come before the
    // conversion.
    json::Payload& held = std::get<wire::Event>(*m).event;
    EXPECT_EQ(held.text() != nullptr, c.kept) << c.event;
    auto got = chat_event_wire_from_json_value(std::move(held));
    // Parsing the bare event into a value and converting that gives the reference result, so the
    // table needs no expected records or error texts of its own.
    auto want = chat_event_wire_from_json_value(value_of(c.event));
    // Must end the test on a mismatch, since the lines below take the error or the record from
    // both results without asking again.
    ASSERT_EQ(got.has_value(), want.has_value()) << c.event;
    if (!want) {
      EXPECT_EQ(got.error().render(), want.error().render()) << c.event;
      // Both sides were refused, so there is no record to compare.
      continue;
    }
    EXPECT_EQ(*got, *want) << c.event;
    std::string got_line, want_line;
    chat_event_wire_write_json(*got, got_line);
    chat_event_wire_write_json(*want, want_line);
    // Compares the written lines as well as the records, so the way an event was held must leave
    // no trace in what is written from it.
    EXPECT_EQ(got_line, want_line) << c.event;
  }
}

TEST(WireMessageRead, ReaderStopsAfterTheMessage) {
  json::TextReader r(R"({"type":"BlobCancel","hash":"h"} tail)");
  auto m = read_wire_message_json(r);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, WireMessage(wire::BlobCancel{"h"}));
  // Text after the message is no error at this level, though the whole-text function refuses it as
  // trailing characters. The space after the closing brace has been passed by now, so the
  // character seen is the first of "tail".
  EXPECT_EQ(r.peek(), 't');
}

}  // namespace
}  // namespace vyr_core::sync
