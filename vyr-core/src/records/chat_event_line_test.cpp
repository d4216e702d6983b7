/*
 * Holds the in-place scan of a chat event line against the full JSON reader, which serves as the
 * reference. One table of lines, many of them small edits of a single well-formed line, goes
 * through the scan, the head reader and the line parser, and their results are compared with what
 * json::from_text gives for the same bytes. Each row also states whether the scan should take the
 * line, so a scan that refused everything would fail too. A second test assigns two scanned lines
 * to one event in turn.
 */
#include "records/chat_event_line.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/record.h"
#include "records/chat_event.h"

namespace vyr_core {
namespace {

// A line as the writer writes it, with `payload` as its payload text.
std::string line_with(std::string_view payload, std::string_view event_id = "e-1",
                      std::string_view profile_name = "") {
  // The arguments go in as raw JSON text, with no quoting or escaping. That lets a case plant an
  // escape in the identifier or an unsorted payload, and it means the caller must pass text that
  // is already valid when the line should be.
  return std::string(R"({"v":1,"type":"MessageCreated","eventId":")") + std::string(event_id) +
         R"(","hlc":{"physicalMs":1718000000000,"logical":3,"nodeId":"dev-a"},)"
         R"("originDevice":"dev-a","chatId":"c1","profileId":"","profileName":")" +
         std::string(profile_name) + R"(","payload":)" + std::string(payload) + "}";
}

// Sorted keys and no white space keep this in the canonical form that the scan demands of a
// payload. It must stay above kLine, which is built from it during static initialisation in order
// of definition.
const std::string kPayload = R"({"chatId":"c1","content":[{"text":"hi"}],"id":"m-1","n":-2.5})";
const std::string kLine = line_with(kPayload);

// `line` with its first `from` replaced by `to`.
std::string edit(std::string line, std::string_view from, std::string_view to) {
  // `from` must occur in the line: otherwise find gives npos and replace throws std::out_of_range,
  // so a pattern that no longer matches cannot quietly test the unedited line. With "dev-a" the
  // first match is the nodeId inside "hlc", and originDevice keeps its value.
  line.replace(line.find(from), from.size(), to);
  return line;
}

struct Case {
  std::string name;
  std::string line;
  bool in_place;  // whether the scan takes it
};

// A row marked false may still be a valid event. The stamp 9223372036854775807 fits an i64 but has
// 19 digits where the scan takes 18, and 2147483647 and 4294967295 have 10 where it takes 9, so
// these are left to the full reader.
std::vector<Case> cases() {
  // The envelope is level 1, so 126 brackets reach level 127, the deepest accepted, and 127
  // brackets reach level 128, which is refused.
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  const std::string too_deep = std::string(127, '[') + std::string(127, ']');
  return {
      {"writer's line", kLine, true},
      {"non-ASCII texts", line_with(R"({"text":"Zoë 🙂"})", "é-1", "Zoë"), true},
      {"other version", edit(kLine, R"({"v":1,)", R"({"v":2,)"), true},
      {"null payload", line_with("null"), true},
      {"deepest payload", line_with(deep), true},
      {"huge line", line_with(R"({"text":")" + std::string(3 << 20, 'x') + R"("})"), true},
      {"escape in id", line_with(kPayload, R"(e\u002d1)"), false},
      {"quote in id", line_with(kPayload, R"(e\"1)"), false},
      {"escape in name", line_with(kPayload, "e-1", R"(Zo\u00eb)"), false},
      {"space after colon",
       edit(kLine, R"("chatId":"c1","profileId")", R"("chatId": "c1","profileId")"), false},
      {"space before payload", edit(kLine, R"("payload":{)", R"("payload": {)"), false},
      {"trailing space", kLine + " ", false},
      {"trailing text", kLine + "x", false},
      {"keys reordered",
       edit(kLine, R"("originDevice":"dev-a","chatId":"c1")",
            R"("chatId":"c1","originDevice":"dev-a")"),
       false},
      {"unknown key", edit(kLine, R"("profileId":"",)", R"("profileId":"","extra":1,)"), false},
      {"repeated key", edit(kLine, R"("profileId":"",)", R"("profileId":"","profileId":"",)"),
       false},
      {"identifier given twice",
       edit(kLine, R"("profileId":"",)", R"("profileId":"","eventId":"e-2",)"), false},
      {"missing profile", edit(kLine, R"("profileId":"","profileName":"",)", ""), false},
      {"unsorted payload", line_with(R"({"b":1,"a":2})"), false},
      {"payload too deep", line_with(too_deep), false},
      {"leading zero", edit(kLine, R"("logical":3)", R"("logical":03)"), false},
      {"negative stamp", edit(kLine, "1718000000000", "-1718000000000"), false},
      {"fractional stamp", edit(kLine, "1718000000000", "1718000000000.5"), false},
      {"widest stamp", edit(kLine, "1718000000000", "9223372036854775807"), false},
      {"stamp out of range", edit(kLine, "1718000000000", "9223372036854775808"), false},
      {"widest counter", edit(kLine, R"("logical":3)", R"("logical":2147483647)"), false},
      {"counter out of range", edit(kLine, R"("logical":3)", R"("logical":2147483648)"), false},
      {"widest version", edit(kLine, R"({"v":1,)", R"({"v":4294967295,)"), false},
      {"version out of range", edit(kLine, R"({"v":1,)", R"({"v":4294967296,)"), false},
      {"version as text", edit(kLine, R"({"v":1,)", R"({"v":"1",)"), false},
      {"torn in a key", kLine.substr(0, kLine.find("originDevice") + 4), false},
      {"torn in the payload", kLine.substr(0, kLine.size() - 10), false},
      {"torn after the payload", kLine.substr(0, kLine.size() - 1), false},
      {"not UTF-8", edit(kLine, "dev-a", "dev\xff"), false},
      {"overlong form", edit(kLine, "dev-a", "dev\xc0\xaf"), false},
      {"surrogate", edit(kLine, "dev-a", "dev\xed\xa0\x80"), false},
      {"cut sequence", edit(kLine, R"("c1","profileId")", "\"c\xc3\",\"profileId\""), false},
      {"control byte", edit(kLine, "dev-a", "dev\t"), false},
      {"empty", "", false},
  };
}

// Whatever the scan takes reads as the same event through the full reader, a line's head
// never names another event than the full reader reads, and the line reader gives the full
// reader's result (event or error text) for every line.
TEST(ChatEventLine, AgreesWithTheFullReader) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto full = json::from_text<ChatEventWire>(c.line);
    auto view = chat_event_line_scan(c.line);
    EXPECT_EQ(view.has_value(), c.in_place);
    auto head_id = chat_event_line_head_id(c.line);
    if (c.in_place) {
      EXPECT_TRUE(head_id.has_value());
    }
    // Both must be present to compare. A line torn in its payload, or one that repeats "eventId"
    // further on, still has a readable head although the full reader refuses it.
    if (head_id && full) {
      EXPECT_EQ(*head_id, full->eventId);
    }
    if (view) {
      // A line that the scan takes and the full reader refuses breaks the shortcut's promise;
      // stopping here also protects the uses of *full below.
      ASSERT_TRUE(full) << full.error().render();
      ChatEventWire scanned;
      chat_event_wire_assign(*view, scanned);
      EXPECT_EQ(scanned, *full);
      ASSERT_NE(scanned.payload.text(), nullptr);
      ASSERT_NE(full->payload.text(), nullptr);
      EXPECT_EQ(*scanned.payload.text(), *full->payload.text());
    }
    auto parsed = chat_event_wire_parse_line(c.line);
    // Both branches below rely on this agreement: one dereferences both results, the other asks
    // both for their error.
    ASSERT_EQ(parsed.has_value(), full.has_value());
    if (parsed) {
      EXPECT_EQ(*parsed, *full);
      std::string a, b;
      chat_event_wire_write_json(*parsed, a);
      chat_event_wire_write_json(*full, b);
      EXPECT_EQ(a, b);
    } else {
      EXPECT_EQ(parsed.error().render(), full.error().render());
    }
  }
}

// Reusing one event for lines of different sizes leaves nothing of the longer one.
TEST(ChatEventLine, AssignReplacesEveryField) {
  ChatEventWire event;
  // The scan's views point into the temporary string from line_with, which lives until the end of
  // this full expression and so outlasts the assignment. Splitting the statement would leave the
  // views dangling.
  chat_event_wire_assign(*chat_event_line_scan(line_with(kPayload, "a-long-identifier", "Z")),
                         event);
  // Every varied part shrinks: the identifier from 17 characters to 1, the profile name from "Z"
  // to empty, and the payload from an object to a number.
  const std::string short_line = line_with("1", "e");
  chat_event_wire_assign(*chat_event_line_scan(short_line), event);
  EXPECT_EQ(event, *json::from_text<ChatEventWire>(short_line));
}

}  // namespace
}  // namespace vyr_core
