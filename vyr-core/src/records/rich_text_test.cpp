/*
 * Runs spans, blocks and block types through both ways of reading JSON, directly from text and
 * from a parsed value, and pins the exact output or error message of each. The tables hold one row
 * per input: `on_both_paths` rows share one expectation, with an optional position suffix for text
 * errors alone, while rows in plain braces spell out where the two paths part. Later tests build
 * values in C++, write them in both key orders and read them back. The messages are compared in
 * full, so a change of wording or column in the JSON layer shows up here.
 */
#include "records/rich_text.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/read.h"
#include "json/write.h"
#include "json_paths.h"

namespace vyr_core {
namespace {

using testing::expect_text_and_value;
using testing::on_both_paths;
using testing::PathCase;

// A span with text "a" and nothing else set, as written out: absent optionals appear as null
// instead of being left out. Several inputs below must all end in this one string, also when
// nested in a block.
const std::string kSpanA =
    R"({"text":"a","bold":false,"italic":false,"underline":false,"strikethrough":false,)"
    R"("color":null,"link":null,"inlineImage":null})";
const std::string kParagraph = R"({"type":"PARAGRAPH","spans":[]})";
// The tail shared by the unknown-variant errors. Names stand in enum order, so adding or
// reordering a block type changes this string.
const std::string kSixNames =
    "expected one of `PARAGRAPH`, `HEADING1`, `HEADING2`, `HEADING3`, `BULLET_LIST`, "
    "`CODE_BLOCK`";

// Only `text` is required, so a full object without it fails while `["a"]` passes. Null counts as
// absent for the optional `color` but is a type error for `bold`, which has a default yet is no
// optional.
TEST(RichTextSpan, FormsDefaultsAndErrors) {
  // Columns count from 1 and point at the last character read: in `{"text":"a","bold":null}` the
  // null fills columns 20 to 23, hence 23. The paths differ in two rows. With a ninth element,
  // text stops at that element (column 48), while the parsed array already knows its length of 9.
  // A repeated `bold` is refused in text at the end of the second key (column 30), before its
  // value is read.
  const PathCase cases[] = {
      on_both_paths(R"({"text":"a"})", kSpanA),
      on_both_paths(R"({"text":"a","color":null})", kSpanA),
      on_both_paths(R"(["a"])", kSpanA),
      on_both_paths(
          R"({"text":"","fontSize":12,"style":{"a":[1,{"b":null}]}})",
          R"({"text":"","bold":false,"italic":false,"underline":false,"strikethrough":false,)"
          R"("color":null,"link":null,"inlineImage":null})"),
      on_both_paths(
          R"(["b",true,false,true,false,"#fff",null,"x.png"])",
          R"({"text":"b","bold":true,"italic":false,"underline":true,"strikethrough":false,)"
          R"("color":"#fff","link":null,"inlineImage":"x.png"})"),
      on_both_paths(R"({"text":"a","bold":null})", "invalid type: null, expected a boolean",
                    " at line 1 column 23"),
      on_both_paths(R"({"bold":true,"italic":true,"underline":true,"strikethrough":true,)"
                    R"("color":"red","link":"l","inlineImage":"i"})",
                    "missing field `text`", " at line 1 column 108"),
      on_both_paths("[]", "invalid length 0, expected struct RichTextSpan with 8 elements",
                    " at line 1 column 2"),
      {R"(["b",true,false,true,false,"#fff",null,"x.png",1])",
       "trailing characters at line 1 column 48",
       "invalid length 9, expected fewer elements in array"},
      {R"({"text":"a","bold":true,"bold":true})", "duplicate field `bold` at line 1 column 30",
       R"({"text":"a","bold":true,"italic":false,"underline":false,"strikethrough":false,)"
       R"("color":null,"link":null,"inlineImage":null})"},
      on_both_paths(R"("a")", R"(invalid type: string "a", expected struct RichTextSpan)",
                    " at line 1 column 3"),
      on_both_paths(R"({"text":1})", "invalid type: integer `1`, expected a string",
                    " at line 1 column 9"),
      on_both_paths(R"({"text":"a","link":7})", "invalid type: integer `7`, expected a string",
                    " at line 1 column 20"),
  };
  expect_text_and_value<RichTextSpan>(cases);
}

// Both fields have defaults, so empty object and empty array give the same block. A type may also
// come as an object with one key, the name, whose value must be null: `{"HEADING3":null}` is read,
// `{"HEADING3":true}` is not.
TEST(RichTextBlock, FormsDefaultsAndErrors) {
  // An error inside a nested span keeps the span's own position: the missing `text` is reported at
  // column 36, the brace closing the second span, not at the end of the block. A null type is
  // reported at its first character (column 9), unlike a null `bold`, which is read whole first.
  // In the last row the repeated key ends at column 26, but the space after it is consumed too,
  // giving 27.
  const PathCase cases[] = {
      on_both_paths("{}", kParagraph),
      on_both_paths("[]", kParagraph),
      on_both_paths(R"({"spans":[]})", kParagraph),
      on_both_paths(R"({"type":{"HEADING3":null}})", R"({"type":"HEADING3","spans":[]})"),
      on_both_paths(R"(["BULLET_LIST"])", R"({"type":"BULLET_LIST","spans":[]})"),
      on_both_paths(R"({"fontSize":3,"spans":[{"text":"a","size":[1,[2]]}],"align":"left"})",
                    R"({"type":"PARAGRAPH","spans":[)" + kSpanA + "]}"),
      on_both_paths(R"({"spans":null})", "invalid type: null, expected a sequence",
                    " at line 1 column 13"),
      on_both_paths(R"({"type":"heading1"})", "unknown variant `heading1`, " + kSixNames,
                    " at line 1 column 18"),
      on_both_paths(R"({"type":"TITLE"})", "unknown variant `TITLE`, " + kSixNames,
                    " at line 1 column 15"),
      on_both_paths(R"({"type":{"HEADING3":true}})", "invalid type: boolean `true`, expected unit",
                    " at line 1 column 24"),
      on_both_paths(R"({"spans":[{"text":"a"},{"bold":true}]})", "missing field `text`",
                    " at line 1 column 36"),
      on_both_paths("null", "invalid type: null, expected struct RichTextBlock",
                    " at line 1 column 4"),
      {R"({"type":null})", "expected value at line 1 column 9",
       "invalid type: null, expected string or map"},
      {R"({"type":{}})", "expected value at line 1 column 10",
       "invalid value: map, expected map with a single key"},
      {R"(["HEADING2",[{"text":"x"}],1])", "trailing characters at line 1 column 28",
       "invalid length 3, expected fewer elements in array"},
      // A parsed value keeps the last of a repeated key; text refuses the repeat.
      {R"({"type":"CODE_BLOCK","type":"CODE_BLOCK"})", "duplicate field `type` at line 1 column 27",
       R"({"type":"CODE_BLOCK","spans":[]})"},
      {R"({"type":"HEADING1", "type" :"HEADING2"})", "duplicate field `type` at line 1 column 27",
       R"({"type":"HEADING2","spans":[]})"},
  };
  expect_text_and_value<RichTextBlock>(cases);
}

// Reading must not depend on key order, since the two writers disagree on it; both outputs
// therefore go back through both readers.
TEST(RichText, TextFormKeepsDeclarationOrderValueFormSortsKeys) {
  const std::string image = std::string(64, 'a') + ".png";
  // The first span sets all three optionals and the second sets none, so each writer is seen with
  // strings and with nulls. Positional initialisation ties this line to the order of the span's
  // members.
  RichTextBlock block{
      BlockType::Heading2,
      {RichTextSpan{"t", true, false, true, false, "red", "https://x", image}, RichTextSpan{"u"}}};
  std::string text;
  rich_text_block_write_json(block, text);
  EXPECT_EQ(text, R"({"type":"HEADING2","spans":[{"text":"t","bold":true,"italic":false,)"
                  R"("underline":true,"strikethrough":false,"color":"red","link":"https://x",)"
                  R"("inlineImage":")" +
                      image +
                      R"("},{"text":"u","bold":false,"italic":false,"underline":false,)"
                      R"("strikethrough":false,"color":null,"link":null,)"
                      R"("inlineImage":null}]})");
  std::string sorted = json::to_json_text(rich_text_block_to_json_value(block));
  EXPECT_EQ(sorted, R"({"spans":[{"bold":true,"color":"red","inlineImage":")" + image +
                        R"(","italic":false,"link":"https://x","strikethrough":false,"text":"t",)"
                        R"("underline":true},{"bold":false,"color":null,"inlineImage":null,)"
                        R"("italic":false,"link":null,"strikethrough":false,"text":"u",)"
                        R"("underline":false}],"type":"HEADING2"})");
  std::string span_text;
  rich_text_span_write_json(block.spans[1], span_text);
  EXPECT_EQ(span_text, R"({"text":"u","bold":false,"italic":false,"underline":false,)"
                       R"("strikethrough":false,"color":null,"link":null,"inlineImage":null})");
  EXPECT_EQ(json::to_json_text(rich_text_span_to_json_value(block.spans[1])),
            R"({"bold":false,"color":null,"inlineImage":null,"italic":false,"link":null,)"
            R"("strikethrough":false,"text":"u","underline":false})");

  // `finish` is part of the condition so that the reader must also accept the end of the input
  // after the block, not just the block itself.
  for (const std::string& form : {text, sorted}) {
    json::TextReader r(form);
    RichTextBlock back;
    ASSERT_TRUE(rich_text_block_visit_json(r, back) && r.finish()) << r.error().render();
    EXPECT_EQ(back, block);
    EXPECT_EQ(rich_text_block_from_json_value(*json::parse_json(form)), block);
  }
  json::TextReader r(span_text);
  RichTextSpan span;
  ASSERT_TRUE(rich_text_span_visit_json(r, span));
  EXPECT_EQ(span, block.spans[1]);
  // The input here is a whole block read as a span: `spans` and `type` are unknown keys and are
  // skipped, which leaves `text` missing. The parsed path gives no position.
  EXPECT_EQ(rich_text_span_from_json_value(*json::parse_json(sorted)).error().render(),
            "missing field `text`");
}

// Each name must map to its enumerator by three routes: the bare string, quoted JSON text and a
// parsed string value.
TEST(BlockType, NamesAndRefusals) {
  const std::pair<BlockType, std::string_view> names[] = {
      {BlockType::Paragraph, "PARAGRAPH"},    {BlockType::Heading1, "HEADING1"},
      {BlockType::Heading2, "HEADING2"},      {BlockType::Heading3, "HEADING3"},
      {BlockType::BulletList, "BULLET_LIST"}, {BlockType::CodeBlock, "CODE_BLOCK"},
  };
  for (const auto& [type, name] : names) {
    EXPECT_EQ(block_type_from_str(name), type);
    std::string quoted = "\"" + std::string(name) + "\"";
    json::TextReader r(quoted);
    BlockType read{};
    ASSERT_TRUE(block_type_visit_json(r, read));
    EXPECT_EQ(read, type);
    EXPECT_EQ(block_type_from_json_value(json::Value(name)), type);
  }
  // Near misses: wrong case, a hyphen for the underscore, the C++ enumerator's spelling, the empty
  // name and a number past the last heading. The error quotes the name as given, so the empty one
  // shows as two adjacent backticks.
  for (std::string_view name : {"paragraph", "BULLET-LIST", "BulletList", "", "HEADING4"}) {
    EXPECT_EQ(block_type_from_str(name).error().render(),
              "unknown variant `" + std::string(name) + "`, " + kSixNames);
  }
  EXPECT_EQ(block_type_from_json_value(json::Value()).error().render(),
            "invalid type: null, expected string or map");
  // The leading space is skipped before the error is placed, so column 2 is the digit. Text
  // reports a bare "expected value" here, without naming the type it found.
  json::TextReader r(" 1");
  BlockType read{};
  EXPECT_FALSE(block_type_visit_json(r, read));
  EXPECT_EQ(r.error().render(), "expected value at line 1 column 2");
}

// Positions start at 1 and follow the declaration, so inserting a span field shifts those after
// it. Keys differing only in case, such as `inlineimage`, give none, just as unrelated keys do.
TEST(RichTextSpan, FieldPositionsByExactKey) {
  const std::pair<std::string_view, std::optional<std::size_t>> cases[] = {
      {"text", 1},
      {"bold", 2},
      {"italic", 3},
      {"underline", 4},
      {"strikethrough", 5},
      {"color", 6},
      {"link", 7},
      {"inlineImage", 8},
      {"Text", std::nullopt},
      {"inlineimage", std::nullopt},
      {"", std::nullopt},
      {"fontSize", std::nullopt},
  };
  for (const auto& [key, position] : cases) {
    EXPECT_EQ(rich_text_span_field_from_str(key), position) << key;
  }
}

// The keys go in as t, s, b and come out as b, s, t, so the order of the calls leaves no trace in
// the output. The same sorting holds inside the nested objects.
TEST(RichText, PutHelpersBuildSortedObjects) {
  json::Value o = json::Value::object();
  json_value_put_block_type(o, "t", BlockType::CodeBlock);
  json_value_put_rich_text_spans(o, "s", {RichTextSpan{.text = "x", .italic = true}});
  json_value_put_rich_text_blocks(o, "b", {RichTextBlock{}});
  EXPECT_EQ(json::to_json_text(o),
            R"({"b":[{"spans":[],"type":"PARAGRAPH"}],"s":[{"bold":false,"color":null,)"
            R"("inlineImage":null,"italic":true,"link":null,"strikethrough":false,"text":"x",)"
            R"("underline":false}],"t":"CODE_BLOCK"})");
}

}  // namespace
}  // namespace vyr_core
