#pragma once
// Rich text: the content of a message, a list of blocks of a type, each holding styled runs
// of text (spans). Plain values; nothing is checked beyond the JSON types, and spans and
// blocks are never merged, split or reordered.
//
// JSON forms (the record rules of json/record.h):
//   RichTextBlock  type (BlockType, default PARAGRAPH), spans (list, default empty)
//   RichTextSpan   text (required), bold, italic, underline, strikethrough (default false),
//                  color, link, inlineImage (optional: null or missing is absent)
// Written as text, all keys in that order (absent values as null); built as a value, the
// keys come out sorted: a block as spans, type; a span as bold, color, inlineImage, italic,
// link, strikethrough, text, underline. Every array form may stop after any element except
// that a span needs its text: "invalid length 0, expected struct RichTextSpan with 8
// elements". An empty block array is a PARAGRAPH block without spans.
//
// `BlockType` is stored as its name: "PARAGRAPH", "HEADING1", "HEADING2", "HEADING3",
// "BULLET_LIST", "CODE_BLOCK", compared exactly; another name is refused, never read as the
// default.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "json/codec.h"
#include "json/read.h"
#include "json/record.h"
#include "json/value.h"

namespace vyr_core {

enum class BlockType : std::uint8_t {
  Paragraph,
  Heading1,
  Heading2,
  Heading3,
  BulletList,
  CodeBlock
};

constexpr auto json_enum(json::Tag<BlockType>) {
  return json::enumeration<BlockType>("PARAGRAPH", "HEADING1", "HEADING2", "HEADING3",
                                      "BULLET_LIST", "CODE_BLOCK");
}

struct RichTextSpan {
  std::string text;  // may be empty
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool strikethrough = false;
  std::optional<std::string> color;        // a CSS colour, applied by the interface as is
  std::optional<std::string> link;         // a link target, of any form
  std::optional<std::string> inlineImage;  // a blob file name: 64-hex hash and extension
  friend bool operator==(const RichTextSpan&, const RichTextSpan&) = default;
};

constexpr auto json_record(json::Tag<RichTextSpan>) {
  using S = RichTextSpan;
  return json::record<S>("RichTextSpan",  //
                         json::required("text", &S::text), json::defaulted("bold", &S::bold),
                         json::defaulted("italic", &S::italic),
                         json::defaulted("underline", &S::underline),
                         json::defaulted("strikethrough", &S::strikethrough),
                         json::optional("color", &S::color, std::nullopt),
                         json::optional("link", &S::link, std::nullopt),
                         json::optional("inlineImage", &S::inlineImage, std::nullopt));
}

struct RichTextBlock {
  BlockType type = BlockType::Paragraph;
  std::vector<RichTextSpan> spans;  // in reading order
  friend bool operator==(const RichTextBlock&, const RichTextBlock&) = default;
};

constexpr auto json_record(json::Tag<RichTextBlock>) {
  return json::record<RichTextBlock>("RichTextBlock", json::defaulted("type", &RichTextBlock::type),
                                     json::defaulted("spans", &RichTextBlock::spans));
}

// Readers from JSON text at the reader's position; on failure the reader holds the error.
bool rich_text_span_visit_json(json::TextReader& r, RichTextSpan& out);
bool rich_text_block_visit_json(json::TextReader& r, RichTextBlock& out);
bool block_type_visit_json(json::TextReader& r, BlockType& out);

// Readers from a parsed value (errors without position).
Result<RichTextSpan> rich_text_span_from_json_value(const json::Value& v);
Result<RichTextBlock> rich_text_block_from_json_value(const json::Value& v);
Result<BlockType> block_type_from_json_value(const json::Value& v);

// The block type with exactly this name, or the unknown-variant error listing the six.
Result<BlockType> block_type_from_str(std::string_view name);
// The position (1 to 8, declaration order) of the span field with this exact key, or none
// for a key that a span reader skips.
std::optional<std::size_t> rich_text_span_field_from_str(std::string_view key);

// Compact text, keys in declaration order, appended to `out`.
void rich_text_span_write_json(const RichTextSpan& span, std::string& out);
void rich_text_block_write_json(const RichTextBlock& block, std::string& out);
// Object values (keys sorted).
json::Value rich_text_span_to_json_value(const RichTextSpan& span);
json::Value rich_text_block_to_json_value(const RichTextBlock& block);

// Put under `key` of an object being built: the type's name, or an array of objects.
void json_value_put_block_type(json::Value& object, std::string_view key, BlockType t);
void json_value_put_rich_text_spans(json::Value& object, std::string_view key,
                                    const std::vector<RichTextSpan>& spans);
void json_value_put_rich_text_blocks(json::Value& object, std::string_view key,
                                     const std::vector<RichTextBlock>& blocks);

}  // namespace vyr_core
