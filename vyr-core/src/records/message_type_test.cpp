/*
 * Checks message kinds along both reading paths, straight from text and through a parsed
 * json::Value, and along both ways of writing them. The helpers read_text and read_value return
 * the quoted name or the rendered error as one string, so each case in the table can state both
 * results side by side. The paths accept the same forms but word and place some errors
 * differently.
 */
#include "records/message_type.h"

#include <array>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/read.h"
#include "json/write.h"

namespace vyr_core {
namespace {

// The common tail of unknown-name errors; it changes whenever a kind is added, renamed or moved.
constexpr std::string_view kUnknown =
    ", expected one of `TEXT`, `VOICE`, `IMAGE`, `CHECKLIST`, `FILE`";

// A whole document read with read_message_type_json: the name, or the error.
std::string read_text(std::string_view text) {
  json::TextReader r(text);
  MessageType t{};
  // finish() runs only after a successful read, so a failed read keeps its own error.
  if (!read_message_type_json(r, t) || !r.finish()) return r.error().render();
  std::string out;
  message_type_write_json(t, out);
  return out;
}

std::string read_value(std::string_view text) {
  auto v = json::parse_json(text);
  // The prefix tells a text that is not JSON at all from a value that parsed but is no kind.
  // Errors of the second step carry no position, because the parsed value has none.
  if (!v) return "parse: " + v.error().render();
  auto t = message_type_from_json_value(*v);
  return t ? json::to_json_text(message_type_json_string(*t)) : t.error().render();
}

TEST(MessageType, EveryNameReadsAndWritesBack) {
  const std::array<std::pair<MessageType, std::string_view>, 5> names = {{
      {MessageType::Text, "TEXT"},
      {MessageType::Voice, "VOICE"},
      {MessageType::Image, "IMAGE"},
      {MessageType::Checklist, "CHECKLIST"},
      {MessageType::File, "FILE"},
  }};
  for (const auto& [type, name] : names) {
    EXPECT_EQ(message_type_from_str(name), type) << name;
    // The names need no escaping, so adding quotes gives their exact JSON text.
    std::string quoted = "\"" + std::string(name) + "\"";
    std::string text;
    message_type_write_json(type, text);
    EXPECT_EQ(text, quoted);
    EXPECT_EQ(json::to_json_text(message_type_json_string(type)), quoted);
    EXPECT_EQ(read_text(quoted), quoted);
    EXPECT_EQ(read_value(quoted), quoted);
  }
}

TEST(MessageType, OtherNamesAreRefusedWithTheFiveListed) {
  // Names are matched whole: letter case counts, and blanks or a line feed around a name are not
  // trimmed.
  for (std::string_view name : {"text", "Text", "VOICE ", " VOICE", "", "TEXT\n"}) {
    auto t = message_type_from_str(name);
    ASSERT_FALSE(t) << name;
    EXPECT_EQ(t.error().render(),
              "unknown variant `" + std::string(name) + "`" + std::string(kUnknown));
  }
}

TEST(MessageType, JsonFormsAndTheirErrors) {
  struct Case {
    std::string_view text;
    std::string text_result;
    std::string value_result;
  };
  const std::string unknown(kUnknown);
  const Case cases[] = {
      {R"( "FILE" )", R"("FILE")", R"("FILE")"},
      {R"("\u0043HE\u0043KLIST")", R"("CHECKLIST")", R"("CHECKLIST")"},
      {R"({"VOICE":null})", R"("VOICE")", R"("VOICE")"},
      {R"({ "FILE" : null })", R"("FILE")", R"("FILE")"},
      {R"("text")", "unknown variant `text`" + unknown + " at line 1 column 6",
       "unknown variant `text`" + unknown},
      {R"({"voice":null})", "unknown variant `voice`" + unknown + " at line 1 column 8",
       "unknown variant `voice`" + unknown},
      {R"({"VOICE":1})", "invalid type: integer `1`, expected unit at line 1 column 10",
       "invalid type: integer `1`, expected unit"},
      {R"({"VOICE":{}})", "invalid type: map, expected unit at line 1 column 9",
       "invalid type: map, expected unit"},
      {"{}", "expected value at line 1 column 2",
       "invalid value: map, expected map with a single key"},
      {R"({"TEXT":null,"FILE":null})", "expected value at line 1 column 13",
       "invalid value: map, expected map with a single key"},
      {"null", "expected value at line 1 column 1", "invalid type: null, expected string or map"},
      {"0", "expected value at line 1 column 1",
       "invalid type: integer `0`, expected string or map"},
      {R"(["TEXT"])", "expected value at line 1 column 1",
       "invalid type: sequence, expected string or map"},
      {"true", "expected value at line 1 column 1",
       "invalid type: boolean `true`, expected string or map"},
      {"", "EOF while parsing a value at line 1 column 0",
       "parse: EOF while parsing a value at line 1 column 0"},
      {R"({"TEXT")", "EOF while parsing an object at line 1 column 7",
       "parse: EOF while parsing an object at line 1 column 7"},
      {R"({"TEXT":)", "EOF while parsing a value at line 1 column 8",
       "parse: EOF while parsing a value at line 1 column 8"},
      {R"({"TEXT" null})", "expected `:` at line 1 column 9",
       "parse: expected `:` at line 1 column 9"},
      {"{TEXT:null}", "key must be a string at line 1 column 2",
       "parse: key must be a string at line 1 column 2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_text(c.text), c.text_result) << c.text;
    EXPECT_EQ(read_value(c.text), c.value_result) << c.text;
  }
}

// The keys are put as type, replyToType, other, yet expected in alphabetical order, so the text
// does not follow the order of the calls. The empty optional still writes its key, with null.
TEST(MessageType, PutHelpersWriteNamesAndNull) {
  json::Value o = json::Value::object();
  json_value_put_message_type(o, "type", MessageType::Voice);
  json_value_put_optional_message_type(o, "replyToType", std::nullopt);
  json_value_put_optional_message_type(o, "other", MessageType::Checklist);
  EXPECT_EQ(json::to_json_text(o), R"({"other":"CHECKLIST","replyToType":null,"type":"VOICE"})");
}

}  // namespace
}  // namespace vyr_core
