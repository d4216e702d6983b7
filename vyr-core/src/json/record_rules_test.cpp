// The record rules on every reading path: the same input read from text, from a value
// parsed from that text and from buffered content.

#include "json/record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/error_texts.h"
#include "json/read.h"

namespace vyr_core {
namespace {

// Three required fields without defaults: leaving out any of them is an error in both forms.
struct Stamp {
  std::int64_t physicalMs = 0;
  std::int32_t logical = 0;
  std::string nodeId;
};
// The name given here, not the C++ type's name, is what the error messages show.
constexpr auto json_record(json::Tag<Stamp>) {
  return json::record<Stamp>("HlcTimestamp", json::required("physicalMs", &Stamp::physicalMs),
                             json::required("logical", &Stamp::logical),
                             json::required("nodeId", &Stamp::nodeId));
}

// Puts two defaulted fields between required ones and ends with a required free value, so the
// array form can only succeed with all six elements. It also holds another record.
struct Envelope {
  std::uint32_t v = 0;
  std::string type;
  Stamp hlc;
  std::string profileId;
  std::string profileName;
  json::Value payload;
};
constexpr auto json_record(json::Tag<Envelope>) {
  return json::record<Envelope>(
      "ChatEventWire", json::required("v", &Envelope::v), json::required("type", &Envelope::type),
      json::required("hlc", &Envelope::hlc), json::defaulted("profileId", &Envelope::profileId),
      json::defaulted("profileName", &Envelope::profileName),
      json::required("payload", &Envelope::payload));
}

// One member per integer width. As all are defaulted, a case can give a single key and still read
// as a whole record.
struct Widths {
  std::uint16_t a = 0;
  std::uint32_t b = 0;
  std::uint64_t c = 0;
  std::int32_t d = 0;
  std::int64_t e = 0;
};
constexpr auto json_record(json::Tag<Widths>) {
  return json::record<Widths>("Widths", json::defaulted("a", &Widths::a),
                              json::defaulted("b", &Widths::b), json::defaulted("c", &Widths::c),
                              json::defaulted("d", &Widths::d), json::defaulted("e", &Widths::e));
}

// Five, two and one names, because the unknown variant message is worded differently for each: a
// list after "one of", a pair joined by "or", and a single name.
enum class Kind5 { kText, kVoice, kImage, kChecklist, kFile };
// Names are matched to enumerators by position, so the two lists must keep the same order.
constexpr auto json_enum(json::Tag<Kind5>) {
  return json::enumeration<Kind5>("TEXT", "VOICE", "IMAGE", "CHECKLIST", "FILE");
}
enum class Kind2 { kOn, kOff };
constexpr auto json_enum(json::Tag<Kind2>) { return json::enumeration<Kind2>("on", "off"); }
enum class Kind1 { kOnly };
constexpr auto json_enum(json::Tag<Kind1>) { return json::enumeration<Kind1>("only"); }

// reply is the only member that accepts null, being optional; the others start at their first
// enumerator, which is also their default when the key is missing.
struct Kinds {
  Kind5 five = Kind5::kText;
  std::optional<Kind5> reply;
  Kind2 two = Kind2::kOn;
  Kind1 one = Kind1::kOnly;
};
constexpr auto json_record(json::Tag<Kinds>) {
  return json::record<Kinds>(
      "Kinds", json::defaulted("five", &Kinds::five), json::optional("reply", &Kinds::reply),
      json::defaulted("two", &Kinds::two), json::defaulted("one", &Kinds::one));
}

// The member initialisers differ from some declared defaults, such as theme and on, so a test can
// tell a filled default from an untouched member.
struct Prefs {
  bool flag = false;
  std::optional<std::uint32_t> retention;
  std::vector<std::string> tags;
  std::string theme;
  bool on = false;
};
// retention is optional and has a default as well: a missing key gives 10, an explicit null gives
// absence.
constexpr auto json_record(json::Tag<Prefs>) {
  return json::record<Prefs>(
      "Prefs", json::defaulted("flag", &Prefs::flag),
      json::optional("retention", &Prefs::retention, 10u), json::defaulted("tags", &Prefs::tags),
      json::defaulted("theme", &Prefs::theme, "system"), json::defaulted("on", &Prefs::on, true));
}

// The outcome of one path: "ok" or the error text.
template <class T, class R>
std::string outcome(const R& r) {
  // The rendered error carries line and column when it comes from text and has no position when it
  // comes from a tree.
  return r ? std::string("ok") : r.error().render();
}
template <class T>
std::string from_text(std::string_view text) {
  return outcome<T>(json::from_text<T>(text));
}
template <class T>
std::string from_value(std::string_view text) {
  auto v = json::parse_json(text);
  // Malformed text never reaches the record reader on this path; the prefix shows that the parser
  // refused it.
  return v ? outcome<T>(json::from_value<T>(*v)) : "parse: " + v.error().render();
}
template <class T>
std::string from_content(std::string_view text) {
  // Content keeps repeated keys, unlike a Value, so this path can still see duplicates.
  auto c = json::parse_json_content(text);
  return c ? outcome<T>(json::from_content<T>(*c)) : "parse: " + c.error().render();
}

// The views point at string literals in the tables below, so they stay valid while the cases run.
struct Case {
  std::string_view text;
  std::string_view text_error;  // with its position
  std::string_view tree_error;  // from a value and from content alike
};

// Runs each case three times, so that a rule changed in the text reader but not in the tree
// reader, or the other way round, shows up as a failure.
template <class T>
void check_all_paths(std::span<const Case> cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(from_text<T>(c.text), c.text_error) << c.text;
    EXPECT_EQ(from_value<T>(c.text), c.tree_error) << c.text;
    EXPECT_EQ(from_content<T>(c.text), c.tree_error) << c.text;
  }
}

TEST(RecordRules, FormsPresenceAndKinds) {
  // Columns count the bytes consumed so far. A wrong scalar is reported after its last byte:
  // 2147483648 fills columns 27 to 36, so the error says 36. A wrong array or object is reported
  // before its bracket: the colon is at 37 and so is the error. A missing field is reported after
  // the closing brace, at 28 for the object that lacks nodeId. The unclosed array at the end fails
  // in the parser on the tree paths, hence the parse prefix.
  const Case cases[] = {
      {R"({"nodeId":"a","logical":0,"physicalMs":1,"extra":[1,{"x":null}]})", "ok", "ok"},
      {R"([1,0,"a"])", "ok", "ok"},
      {"null", "invalid type: null, expected struct HlcTimestamp at line 1 column 4",
       "invalid type: null, expected struct HlcTimestamp"},
      {R"("a\"b\\c\n")",
       R"(invalid type: string "a\"b\\c\n", expected struct HlcTimestamp at line 1 column 11)",
       R"(invalid type: string "a\"b\\c\n", expected struct HlcTimestamp)"},
      {R"({"physicalMs":1,"logical":0})", "missing field `nodeId` at line 1 column 28",
       "missing field `nodeId`"},
      {R"({"logical":0})", "missing field `physicalMs` at line 1 column 13",
       "missing field `physicalMs`"},
      {"[1,0]", "invalid length 2, expected struct HlcTimestamp with 3 elements at line 1 column 5",
       "invalid length 2, expected struct HlcTimestamp with 3 elements"},
      {"[]", "invalid length 0, expected struct HlcTimestamp with 3 elements at line 1 column 2",
       "invalid length 0, expected struct HlcTimestamp with 3 elements"},
      {R"({"physicalMs":1,"logical":2147483648,"nodeId":"a"})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 36",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"physicalMs":1.5,"logical":0,"nodeId":"a"})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 17",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"physicalMs":1,"logical":0,"nodeId":7})",
       "invalid type: integer `7`, expected a string at line 1 column 38",
       "invalid type: integer `7`, expected a string"},
      {R"({"physicalMs":1,"logical":null,"nodeId":"a"})",
       "invalid type: null, expected i32 at line 1 column 30", "invalid type: null, expected i32"},
      // An array or object of the wrong kind is reported before it.
      {R"({"physicalMs":1,"logical":0,"nodeId":[1]})",
       "invalid type: sequence, expected a string at line 1 column 37",
       "invalid type: sequence, expected a string"},
      {R"({"physicalMs":{},"logical":0,"nodeId":"a"})",
       "invalid type: map, expected i64 at line 1 column 14", "invalid type: map, expected i64"},
      {R"({"physicalMs":1,"logical":0,"nodeId":"a","x":[1,)",
       "EOF while parsing a value at line 1 column 48",
       "parse: EOF while parsing a value at line 1 column 48"},
  };
  check_all_paths<Stamp>(cases);
}

TEST(RecordRules, RepeatedKeyIsRefusedExceptFromAValue) {
  std::string_view text = R"({"logical":0,"logical" :1,"physicalMs":1,"nodeId":"a"})";
  // The second key ends at column 22, and the space after it is skipped before the error is
  // placed, which gives 23.
  EXPECT_EQ(from_text<Stamp>(text), "duplicate field `logical` at line 1 column 23");
  EXPECT_EQ(from_content<Stamp>(text), "duplicate field `logical`");
  auto v = json::parse_json(text);
  ASSERT_TRUE(v);
  auto s = json::from_value<Stamp>(*v);
  ASSERT_TRUE(s);
  // Parsing into a Value keeps the later of two equal keys, so the record reader sees one key with
  // the value 1.
  EXPECT_EQ(s->logical, 1);
}

TEST(RecordRules, ArrayFormLengths) {
  const std::string_view hlc = R"([1,0,"n"])";
  auto arr = [&](std::string_view elements) { return "[" + std::string(elements) + "]"; };
  // Holds its text as a std::string because arr builds it at run time; a view would outlive the
  // temporary.
  struct Len {
    std::string text;
    std::string_view tree_error;
  };
  // With three elements the mask is 0b111; fields 3 and 4 have defaults and payload at 5 has none,
  // so the message says length 5. Giving one or both of the defaulted elements changes nothing.
  // With two elements hlc at position 2 is the first without a default, so the message says 2.
  const Len cases[] = {
      {arr(std::string("1,\"t\",") + std::string(hlc)),
       "invalid length 5, expected struct ChatEventWire with 6 elements"},
      {arr(std::string("1,\"t\",") + std::string(hlc) + R"(,"p")"),
       "invalid length 5, expected struct ChatEventWire with 6 elements"},
      {arr(std::string("1,\"t\",") + std::string(hlc) + R"(,"p","q")"),
       "invalid length 5, expected struct ChatEventWire with 6 elements"},
      {arr("1,\"t\""), "invalid length 2, expected struct ChatEventWire with 6 elements"},
  };
  for (const Len& c : cases) {
    EXPECT_EQ(from_value<Envelope>(c.text), c.tree_error) << c.text;
    // The error is raised after the closing bracket, so its column equals the length of the text.
    EXPECT_EQ(from_text<Envelope>(c.text),
              std::string(c.tree_error) + " at line 1 column " + std::to_string(c.text.size()))
        << c.text;
  }
  std::string full = arr(std::string("1,\"t\",") + std::string(hlc) + R"(,"p","q",null)");
  EXPECT_EQ(from_text<Envelope>(full), "ok");
  // The full text is 30 bytes long. Its last bracket is replaced, which puts the extra comma at
  // column 30 and the offending byte after it at 31, in this case and the next.
  std::string longer = full.substr(0, full.size() - 1) + ",2]";
  EXPECT_EQ(from_text<Envelope>(longer), "trailing characters at line 1 column 31");
  EXPECT_EQ(from_text<Envelope>(full.substr(0, full.size() - 1) + ",]"),
            "trailing comma at line 1 column 31");
  // Trees know the whole length in advance, so they report 7 elements where the text reader stops
  // at the first surplus one.
  EXPECT_EQ(from_value<Envelope>(longer), "invalid length 7, expected fewer elements in array");
  EXPECT_EQ(from_content<Envelope>(longer), "invalid length 7, expected 6 elements in sequence");
}

TEST(RecordRules, IntegerWidths) {
  struct IntCase {
    std::string_view text;
    std::string_view error;  // from a value; the text path adds the position
  };
  // A whole number that fits 64 bits but not the member is an invalid value; one beyond 64 bits
  // has already been parsed as floating point and is an invalid type. So 9223372036854775808,
  // which still fits an unsigned 64-bit integer, is an invalid value for i64, while
  // 18446744073709551616, one more than the largest, is a floating point number for u64. An
  // exponent or a fraction makes a number floating point even when it is whole, as 1e3 shows.
  const IntCase cases[] = {
      {R"({"a":65535,"b":4294967295,"c":18446744073709551615,"d":-2147483648,)"
       R"("e":-9223372036854775808})",
       "ok"},
      {R"({"a":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"a":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"b":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"b":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"b":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"b":1e3})", "invalid type: floating point `1000.0`, expected u32"},
      {R"({"b":"1"})", R"(invalid type: string "1", expected u32)"},
      {R"({"b":true})", "invalid type: boolean `true`, expected u32"},
      {R"({"c":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"c":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"d":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"d":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"e":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"e":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e+18`, expected i64"},
      // Minus zero has no integer form.
      {R"({"e":-0})", "invalid type: floating point `-0.0`, expected i64"},
  };
  for (const IntCase& c : cases) {
    EXPECT_EQ(from_value<Widths>(c.text), c.error) << c.text;
    EXPECT_EQ(from_content<Widths>(c.text), c.error) << c.text;
    std::string text_error = from_text<Widths>(c.text);
    // Only the beginning is compared, since the text path adds a position after the same message.
    EXPECT_EQ(text_error.substr(0, c.error.size()), c.error) << c.text;
  }
  // The first case holds the limits of each width; written back, they must come out digit for
  // digit.
  auto w = json::from_text<Widths>(cases[0].text);
  ASSERT_TRUE(w);
  std::string out;
  json::write(*w, out);
  EXPECT_EQ(out, R"({"a":65535,"b":4294967295,"c":18446744073709551615,"d":-2147483648,)"
                 R"("e":-9223372036854775808})");
}

TEST(RecordRules, Enumerations) {
  constexpr std::string_view kFive =
      "unknown variant `text`, expected one of `TEXT`, `VOICE`, `IMAGE`, `CHECKLIST`, `FILE`";
  // A variant may be written as its name or as an object with that name as its single key and null
  // as the value. For other shapes the two kinds of path differ: text says only that a value was
  // expected, trees name what they found. In the object with two names the text error is at column
  // 21, the comma where the closing brace had to be. A name written with an escape is decoded
  // before it is matched.
  const Case cases[] = {
      {R"({"five":"FILE","reply":{"VOICE":null},"two":"off"})", "ok", "ok"},
      {R"({"five":"text"})",
       "unknown variant `text`, expected one of `TEXT`, `VOICE`, `IMAGE`, "
       "`CHECKLIST`, `FILE` at line 1 column 14",
       kFive},
      {R"({"two":"x"})", "unknown variant `x`, expected `on` or `off` at line 1 column 10",
       "unknown variant `x`, expected `on` or `off`"},
      {R"({"one":"x"})", "unknown variant `x`, expected `only` at line 1 column 10",
       "unknown variant `x`, expected `only`"},
      {R"({"five":{"text":null}})", std::string_view(), kFive},
      {R"({"five":{"TEXT":1}})", "invalid type: integer `1`, expected unit at line 1 column 17",
       "invalid type: integer `1`, expected unit"},
      {R"({"five":{"TEXT":[]}})", "invalid type: sequence, expected unit at line 1 column 16",
       "invalid type: sequence, expected unit"},
      {R"({"five":{}})", "expected value at line 1 column 10",
       "invalid value: map, expected map with a single key"},
      {R"({"five":{"TEXT":null,"FILE":null}})", "expected value at line 1 column 21",
       "invalid value: map, expected map with a single key"},
      {R"({"five":null})", "expected value at line 1 column 9",
       "invalid type: null, expected string or map"},
      {R"({"five":0})", "expected value at line 1 column 9",
       "invalid type: integer `0`, expected string or map"},
      {R"({"five":["TEXT"]})", "expected value at line 1 column 9",
       "invalid type: sequence, expected string or map"},
      {R"({"five":"\u0054EXT"})", "ok", "ok"},
      {R"({"reply":null})", "ok", "ok"},
  };
  for (const Case& c : cases) {
    // A case without a text error is checked on the tree paths only; its text error is compared
    // after the loop.
    if (!c.text_error.empty()) {
      EXPECT_EQ(from_text<Kinds>(c.text), c.text_error) << c.text;
    }
    EXPECT_EQ(from_value<Kinds>(c.text), c.tree_error) << c.text;
    EXPECT_EQ(from_content<Kinds>(c.text), c.tree_error) << c.text;
  }
  // The name inside the object ends at column 15, one later than in the plain string form because
  // of the extra brace.
  EXPECT_EQ(from_text<Kinds>(R"({"five":{"text":null}})"),
            std::string(kFive) + " at line 1 column 15");
  EXPECT_EQ(from_text<Kinds>(R"({"five":{"TEXT":)"),
            "EOF while parsing a value at line 1 column 16");
  EXPECT_EQ(from_text<Kinds>(R"({"five":{"TEXT":null)"),
            "EOF while parsing an object at line 1 column 20");
  EXPECT_EQ(from_text<Kinds>(R"({"five":{)"), "EOF while parsing an object at line 1 column 9");
  EXPECT_EQ(from_text<Kinds>(R"({"five":{1:null}})"), "key must be a string at line 1 column 10");
  // The object form is accepted when reading but not kept: the variant is written back as a plain
  // string. The missing reply comes out as null and the other two as their first names.
  auto k = json::from_text<Kinds>(R"({"five":{"FILE":null}})");
  ASSERT_TRUE(k);
  std::string out;
  json::write(*k, out);
  EXPECT_EQ(out, R"({"five":"FILE","reply":null,"two":"on","one":"only"})");
  EXPECT_EQ(json::enum_from_name<Kind2>("off"), Kind2::kOff);
  // Names are matched with their case, so On is not on.
  EXPECT_EQ(json::enum_from_name<Kind2>("On").error().render(),
            "unknown variant `On`, expected `on` or `off`");
}

TEST(RecordRules, DefaultsRefuseNullAndFillMissingKeys) {
  // A default stands in for a missing key, not for a null: the key was given, so the member's own
  // reader gets the null and refuses it.
  const Case cases[] = {
      {R"({"flag":null})", "invalid type: null, expected a boolean at line 1 column 12",
       "invalid type: null, expected a boolean"},
      {R"({"theme":null})", "invalid type: null, expected a string at line 1 column 13",
       "invalid type: null, expected a string"},
      {R"({"tags":null})", "invalid type: null, expected a sequence at line 1 column 12",
       "invalid type: null, expected a sequence"},
      {R"({"tags":["a",null]})", "invalid type: null, expected a string at line 1 column 17",
       "invalid type: null, expected a string"},
      {R"({"tags":{"a":1}})", "invalid type: map, expected a sequence at line 1 column 8",
       "invalid type: map, expected a sequence"},
      {R"({"retention":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 23",
       "invalid value: integer `4294967296`, expected u32"},
  };
  check_all_paths<Prefs>(cases);
  // Both empty forms succeed because each field has a declared default. In the array form
  // retention would be required without its 10.
  for (std::string_view empty : {"{}", "[]"}) {
    auto p = json::from_text<Prefs>(empty);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->retention, 10u);
    EXPECT_EQ(p->theme, "system");
    EXPECT_TRUE(p->on);
  }
  auto absent = json::from_value<Prefs>(*json::parse_json(R"({"retention":null})"));
  ASSERT_TRUE(absent);
  // The key was seen, so the default of 10 is not put in place of the null.
  EXPECT_EQ(absent->retention, std::nullopt);
  // One element gives the mask 0b1: flag comes from the text and the rest is filled from the
  // defaults.
  auto one = json::from_text<Prefs>("[true]");
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->flag);
  EXPECT_EQ(one->retention, 10u);
}

TEST(RecordRules, SkippedMembersAreOnlyCheckedForWellFormedness) {
  // 5000 levels are far beyond what a read value may have, yet they pass, because the member is
  // skipped and not built.
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  std::string text = R"({"x":)" + deep + R"(,"physicalMs":1,"logical":0,"nodeId":"a"})";
  EXPECT_EQ(from_text<Stamp>(text), "ok");
  // The skipped object lacks a colon, and the error is at column 11, where the 1 stands. It comes
  // before the missing logical and nodeId are noticed.
  EXPECT_EQ(from_text<Stamp>(R"({"x":{"a" 1},"physicalMs":1})"),
            "expected `:` at line 1 column 11");
}

TEST(RecordRules, NestingLimitCountsTheRecordAndItsFreeValues) {
  // The payload is the part whose depth varies. The hlc array is closed before it starts, so it
  // takes nothing from the limit.
  auto envelope = [](int payload_depth) {
    return R"({"v":1,"type":"t","hlc":[1,0,"n"],"payload":)" + std::string(payload_depth, '[') +
           std::string(payload_depth, ']') + "}";
  };
  // The record is one level and the payload adds 126, which makes 127 and is accepted. One more
  // fails at the 127th bracket: 44 bytes come before the payload, and 44 + 127 is column 171.
  EXPECT_EQ(from_text<Envelope>(envelope(126)), "ok");
  EXPECT_EQ(from_text<Envelope>(envelope(127)), "recursion limit exceeded at line 1 column 171");
}

TEST(RecordRules, TextAndValueFormsReadBackEqual) {
  // Keys stand in reverse order, with mixed white space and line ends, and the two defaulted
  // fields are left out.
  std::string_view spaced =
      " {\n \"payload\" : { \"b\" : 1 , \"a\" : [ ] } ,\r\n\t\"hlc\" : "
      "{ \"nodeId\" : \"n\" , \"logical\" : 2 , \"physicalMs\" : 3 } , "
      "\"type\" : \"t\" , \"v\" : 1 } ";
  auto e = json::from_text<Envelope>(spaced);
  ASSERT_TRUE(e) << e.error().render();
  std::string compact;
  json::write(*e, compact);
  // Writing follows the table, not the input. The payload is a free value, so its own keys come
  // out sorted.
  EXPECT_EQ(compact, R"({"v":1,"type":"t","hlc":{"physicalMs":3,"logical":2,"nodeId":"n"},)"
                     R"("profileId":"","profileName":"","payload":{"a":[],"b":1}})");
  // Going through a Value sorts the record's keys at both levels, unlike the direct writer.
  std::string sorted = json::to_json_text(json::to_value(*e));
  EXPECT_EQ(sorted, R"({"hlc":{"logical":2,"nodeId":"n","physicalMs":3},"payload":{"a":[],"b":1},)"
                    R"("profileId":"","profileName":"","type":"t","v":1})");
  auto back = json::from_text<Envelope>(sorted);
  ASSERT_TRUE(back);
  std::string again;
  json::write(*back, again);
  // Reading the sorted form and writing it again gives the first text, so the order of keys
  // carries no meaning.
  EXPECT_EQ(again, compact);
}

TEST(RecordRules, FoundStringsCanBeLeftOutOfAMessage) {
  struct Case {
    std::string_view message;
    std::string_view redacted;
  };
  // Only a quoted string after the word string is replaced, and its escaped quotes do not end it.
  // The words "a string" without quotes stay, and so do field names in backticks.
  const Case cases[] = {
      {R"(invalid type: string "k3y", expected i64 at line 1 column 9)",
       "invalid type: a string, expected i64 at line 1 column 9"},
      {R"(invalid type: string "a\"b\\", expected u16)", "invalid type: a string, expected u16"},
      {R"(x: invalid type: string "", expected a: string "b")",
       "x: invalid type: a string, expected a: a string"},
      {"invalid type: null, expected a string", "invalid type: null, expected a string"},
      {"missing field `secretB64`", "missing field `secretB64`"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::redact_found_strings(c.message), c.redacted);
  // The reader's own message, whatever the string holds.
  auto r = json::from_text<std::uint16_t>(R"("s\"3\\c\u0001ret")");
  ASSERT_FALSE(r);
  EXPECT_EQ(json::redact_found_strings(r.error().render()),
            "invalid type: a string, expected u16 at line 1 column 18");
}

}  // namespace
}  // namespace vyr_core
