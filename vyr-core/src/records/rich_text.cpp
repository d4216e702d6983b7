/*
 * Gives rich text spans, blocks and block types plain named functions over the shared json
 * templates. There are two ways in: the visit functions read at a TextReader's position and return
 * false on failure, while the others take a parsed value and return a Result. Apart from the key
 * lookup, the functions hold no rules of their own, so a change to the JSON form belongs in the
 * types' json descriptions.
 */
#include "records/rich_text.h"

#include "json/helpers.h"

namespace vyr_core {

bool rich_text_span_visit_json(json::TextReader& r, RichTextSpan& out) {
  return json::Codec<RichTextSpan>::read(r, out);
}
bool rich_text_block_visit_json(json::TextReader& r, RichTextBlock& out) {
  return json::Codec<RichTextBlock>::read(r, out);
}
bool block_type_visit_json(json::TextReader& r, BlockType& out) {
  return json::Codec<BlockType>::read(r, out);
}

Result<RichTextSpan> rich_text_span_from_json_value(const json::Value& v) {
  return json::from_value<RichTextSpan>(v);
}
Result<RichTextBlock> rich_text_block_from_json_value(const json::Value& v) {
  return json::from_value<RichTextBlock>(v);
}
Result<BlockType> block_type_from_json_value(const json::Value& v) {
  return json::from_value<BlockType>(v);
}

// Takes the bare name, without the quotes it has in JSON text.
Result<BlockType> block_type_from_str(std::string_view name) {
  return json::enum_from_name<BlockType>(name);
}

// Numbers start at 1 in the order of record_keys: the first key gives 1, the third gives 3. An
// unknown key gives no number, never 0. Reordering the record's keys changes these numbers.
std::optional<std::size_t> rich_text_span_field_from_str(std::string_view key) {
  const auto& keys = json::record_keys<RichTextSpan>();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i + 1;
  }
  return std::nullopt;
}

void rich_text_span_write_json(const RichTextSpan& span, std::string& out) {
  json::write(span, out);
}
void rich_text_block_write_json(const RichTextBlock& block, std::string& out) {
  json::write(block, out);
}
json::Value rich_text_span_to_json_value(const RichTextSpan& span) { return json::to_value(span); }
json::Value rich_text_block_to_json_value(const RichTextBlock& block) {
  return json::to_value(block);
}

void json_value_put_block_type(json::Value& object, std::string_view key, BlockType t) {
  json::json_value_put(object, key, t);
}
// Puts the whole list under one key.
void json_value_put_rich_text_spans(json::Value& object, std::string_view key,
                                    const std::vector<RichTextSpan>& spans) {
  json::json_value_put(object, key, spans);
}
void json_value_put_rich_text_blocks(json::Value& object, std::string_view key,
                                     const std::vector<RichTextBlock>& blocks) {
  json::json_value_put(object, key, blocks);
}

}  // namespace vyr_core
