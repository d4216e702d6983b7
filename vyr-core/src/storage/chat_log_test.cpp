/*
 * Checks how a chat log is read back from disk, how a chat identifier becomes a file name and a
 * lock, and how the message identifier is taken from an event. The reading tests write a log's
 * bytes by hand into a temporary folder, read it with event_log_read_chat_file, and compare both
 * the events and the captured warnings. They cover a short log and one long enough to be split
 * among threads, which must give the same result. The other tests are tables of cases that touch
 * no log file.
 */
#include "storage/chat_log.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chat_log_events.h"
#include "log.h"
#include "storage/eventlog.h"
#include "temp_dir.h"

namespace vyr_core::storage {
namespace {

namespace stdfs = std::filesystem;
using testing::log_line;
using testing::make_event;
using testing::message_created;
using testing::message_payload;
using testing::object_of;
using testing::TempDir;
using testing::tombstone_payload;
using testing::write_text;

// Must equal detail::kEventLogTarget, under which the readers log; the captures pick out warnings
// by this name.
constexpr std::string_view kEventlogTarget = "vyr_core::storage::eventlog";

// The store is built directly on the folder rather than through event_store_open, so no open has
// read the logs these tests write.
class ChatLogTest : public ::testing::Test {
 protected:
  stdfs::path log_path(std::string_view chat) const { return event_log_chat_path(*log_, chat); }

  // Declared before log_, so it is destroyed after the store that uses the folder.
  TempDir dir_;
  std::shared_ptr<EventLog> log_ = std::make_shared<EventLog>(dir_.path());
};

TEST_F(ChatLogTest, ReadSkipsBlankMalformedAndOtherVersionLinesWithWarnings) {
  ChatEventWire v2 = message_created("e5", "m5", 5);
  v2.v = 2;
  std::string crlf = log_line(message_created("e4", "m4", 4));
  // Puts the carriage return before the final line feed, so the line ends in CR LF and must still
  // parse.
  crlf.insert(crlf.size() - 1, "\r");
  write_text(log_path("c1"), log_line(message_created("e1", "m1", 1)) + "\n" + "not json\n" + crlf +
                                 log_line(v2) + " \t\n" + "{\"v\":1,\"type\":\"\xc3\x28\"}\n");
  log::Capture cap;
  auto events = event_log_read_chat_file(*log_, "c1");
  ASSERT_TRUE(events) << events.error().render();
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0], message_created("e1", "m1", 1));
  EXPECT_EQ((*events)[1], message_created("e4", "m4", 4));
  std::string path = log_path("c1").string();
  EXPECT_EQ(cap.texts(kEventlogTarget, log::Level::warn),
            (std::vector<std::string>{
                fmt::format("skipping malformed event in {} line 3: expected ident at line 1 "
                            "column 2",
                            path),
                fmt::format("skipping event with unknown wire version 2 in {} line 5", path),
                fmt::format("skipping malformed event in {} line 7: stream did not contain "
                            "valid UTF-8",
                            path)}));
}

// A log long enough to be read on several threads gives what a short one gives: the events
// in file order and the warnings in line order, whatever form each line has.
TEST_F(ChatLogTest, LongLogReadsAsShortOneLineByLine) {
  ChatEventWire v2 = message_created("e-v2", "m", 5);
  v2.v = 2;
  std::string spaced = log_line(message_created("e-spaced", "m", 6));
  // The nine characters replaced are the quoted name and its colon; the added space keeps the JSON
  // valid but departs from the form log_line writes.
  spaced.replace(spaced.find("\"chatId\":"), 9, "\"chatId\": ");
  std::string escaped = log_line(message_created("e-escaped", "m", 7));
  // The escape stands for the hyphen, so the parsed identifier is still "e-escaped".
  escaped.replace(escaped.find("e-escaped"), 2, "e\\u002d");
  std::string crlf = log_line(message_created("e-crlf", "m", 8));
  crlf.insert(crlf.size() - 1, "\r");
  // The order matters: the loop below recognises the two lines that warn as odd[0] and odd[1].
  const std::string odd[] = {"not json\n", log_line(v2), " \t\n", spaced, escaped, "\n", crlf};
  std::string text;
  std::vector<ChatEventWire> expected;
  std::vector<std::string> warnings;
  const std::string path = log_path("c1").string();
  std::size_t line_number = 0;
  const std::string long_text(1000, 'x');
  for (int i = 0; i < 700; ++i) {
    ChatEventWire e = make_event("MessageCreated", fmt::format("e{}", i), "c1", 1000 - i,
                                 message_payload(fmt::format("m{}", i), "c1", long_text));
    text += log_line(e);
    expected.push_back(std::move(e));
    ++line_number;
    if (i % 100 != 50) continue;
    for (const std::string& line : odd) {
      text += line;
      ++line_number;
      // Parses without the line feed, as a reader sees the line. The two blank forms give no event
      // and fall through every branch, leaving only the line count raised.
      auto event = chat_event_wire_parse_line(std::string_view(line).substr(0, line.size() - 1));
      if (line == odd[0]) {
        warnings.push_back(
            fmt::format("skipping malformed event in {} line {}: expected ident at line 1 column 2",
                        path, line_number));
      } else if (line == odd[1]) {
        warnings.push_back(fmt::format("skipping event with unknown wire version 2 in {} line {}",
                                       path, line_number));
      } else if (event) {
        expected.push_back(std::move(*event));
      }
    }
  }
  // A last line without its line feed is a line.
  text += log_line(message_created("e-last", "m", 1));
  text.pop_back();
  expected.push_back(message_created("e-last", "m", 1));
  // Two threads need 2 * kParseBytesPerThread = 524,288 bytes, so a text above 600,000 is sure to
  // take the threaded path.
  ASSERT_GT(text.size(), 600'000u);
  write_text(log_path("c1"), text);
  log::Capture cap;
  auto events = event_log_read_chat_file(*log_, "c1");
  ASSERT_TRUE(events) << events.error().render();
  EXPECT_EQ(*events, expected);
  EXPECT_EQ(cap.texts(kEventlogTarget, log::Level::warn), warnings);

  // A line that is not UTF-8, even one the writer's form would read, is skipped like a line
  // that does not parse, and the lines after it read.
  std::string damaged = log_line(message_created("e-damaged", "m", 9));
  damaged[damaged.find("e-damaged") + 1] = '\xff';
  // The text has no final line feed, so one is added before the damaged line. The second copy
  // checks that reading goes on past the damage.
  write_text(log_path("c1"), text + "\n" + damaged + text);
  log::Capture damaged_cap;
  auto read = event_log_read_chat_file(*log_, "c1");
  ASSERT_TRUE(read) << read.error().render();
  std::vector<ChatEventWire> twice = expected;
  twice.insert(twice.end(), expected.begin(), expected.end());
  EXPECT_EQ(*read, twice);
  const auto seen = damaged_cap.texts(kEventlogTarget, log::Level::warn);
  // Each copy gives its 14 warnings and the damaged line one more, 29 in all. Those of the second
  // copy carry shifted line numbers, so only the count and the middle one are compared.
  ASSERT_EQ(seen.size(), 2 * warnings.size() + 1);
  // The text has 750 lines but 749 line feeds, so the damaged line is number 749 + 2 = 751.
  EXPECT_EQ(seen[warnings.size()],
            fmt::format("skipping malformed event in {} line {}: stream did not contain valid "
                        "UTF-8",
                        path, std::ranges::count(text, '\n') + 2));
}

// A character is a whole UTF-8 sequence, not a byte: the two bytes of the accented letter give one
// underscore and so do the four of the emoji.
TEST(ChatLogFileStem, ReplacesEachOtherCharacterByOneUnderscore) {
  struct Case {
    std::string_view id, stem;
  } cases[] = {
      {"Ab-9_\xc3\xa9.x", "Ab-9___x"},
      {"0b5e8a52-3c1f-4d2e-9a7b-8c6d5e4f3a21", "0b5e8a52-3c1f-4d2e-9a7b-8c6d5e4f3a21"},
      {"a:b", "a_b"},
      {"\xf0\x9f\x98\x80 x", "__x"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chat_log_file_stem(c.id), c.stem) << c.id;
    // A stem maps to itself, so a chat identifier read back from a file name leads to the same
    // file.
    EXPECT_EQ(chat_log_file_stem(c.stem), c.stem);
  }
}

// Both "a.b" and "a:b" have the stem "a_b". With a lock for each identifier, two writers could
// rewrite that one file at the same time; "a-b" keeps its hyphen and so has another file.
TEST_F(ChatLogTest, IdentifiersSharingAFileShareItsLock) {
  EXPECT_EQ(event_log_chat_lock(*log_, "a.b"), event_log_chat_lock(*log_, "a:b"));
  EXPECT_NE(event_log_chat_lock(*log_, "a.b"), event_log_chat_lock(*log_, "a-b"));
}

// A string "id" wins over "messageId", but an "id" of another type ends the search: the number 7
// gives none although "messageId" is "m2". A payload that is not an object gives none as well.
TEST(EventMessageId, IdThenMessageIdForMessageKindsOnly) {
  json::Value id_and_message_id = object_of("id", json::Value("m1"));
  id_and_message_id.put("messageId", json::Value("m2"));
  json::Value number_id = object_of("id", json::Value(7));
  number_id.put("messageId", json::Value("m2"));
  struct Case {
    std::string_view type;
    json::Value payload;
    std::optional<std::string_view> want;
  } cases[] = {
      {"MessageCreated", id_and_message_id, "m1"},
      {"MessageEdited", object_of("messageId", json::Value("m2")), "m2"},
      {"MessageTombstoned", tombstone_payload("m3"), "m3"},
      {"MessageCreated", number_id, std::nullopt},
      {"MessageCreated", object_of("messageId", json::Value(true)), std::nullopt},
      {"MessageCreated", json::Value("m1"), std::nullopt},
      {"ChatMetadataChanged", object_of("id", json::Value("m1")), std::nullopt},
      {"Reaction", object_of("id", json::Value("m1")), std::nullopt},
  };
  for (const Case& c : cases) {
    ChatEventWire e = make_event(c.type, "e", "c", 1, c.payload);
    EXPECT_EQ(event_message_id(e), c.want) << c.type << " " << json::to_json_text(c.payload);
  }
}

// Repeats the rules for events parsed from a line, whose payload is held as JSON text. The
// identifier must come out unescaped, as the case with a quote inside it shows.
TEST(EventMessageId, TheSameFromAPayloadKeptAsText) {
  struct Case {
    std::string_view type;
    std::string_view payload;
    std::optional<std::string_view> want;
  } cases[] = {
      {"MessageCreated", R"({"id":"m1","messageId":"m2"})", "m1"},
      {"MessageEdited", R"({"messageId":"m2","text":"x"})", "m2"},
      {"MessageTombstoned", R"({"messageId":"m\"3"})", "m\"3"},
      {"MessageCreated", R"({"id":7,"messageId":"m2"})", std::nullopt},
      {"MessageCreated", R"({"messageId":true})", std::nullopt},
      {"MessageCreated", R"("m1")", std::nullopt},
      {"ChatMetadataChanged", R"({"id":"m1"})", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string line = log_line(make_event(c.type, "e", "c", 1, json::Value()));
    // The event is written with a null payload, whose text is then swapped for the case's own; the
    // search runs from the end to hit the payload.
    line.replace(line.rfind("null"), 4, c.payload);
    auto e = chat_event_wire_parse_line(line);
    // Without text in the payload the case would only repeat the test above, so this is required
    // first.
    ASSERT_TRUE(e && e->payload.text()) << line;
    EXPECT_EQ(event_message_id(*e), c.want) << line;
  }
}

}  // namespace
}  // namespace vyr_core::storage
