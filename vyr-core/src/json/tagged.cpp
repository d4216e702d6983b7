/*
 * Splits a tagged message into the index of its variant and a buffered remainder, from which the
 * caller reads the chosen record. read_tagged_text picks the form by the opening character and
 * enters one nesting level, which either form leaves after its end. On failure the result is false
 * and the error stays in the reader. Writing runs through write_tag, which opens the object and
 * leaves it open.
 */
#include "json/tagged.h"

#include "json/error_texts.h"

namespace vyr_core::json::detail {
namespace {

// The tag's value: judged at once, so that a message naming no variant fails there even
// when the text breaks off later.
bool read_tag(TextReader& r, std::span<const std::string_view> names, std::size_t& index) {
  // Checked before reading, so a tag of another kind is reported as a wrong type.
  if (r.peek() != '"') return r.fail_invalid_type("variant identifier");
  std::string_view name;
  if (!r.read_string(name)) return false;
  std::string error;
  return find_enum_name(names, name, index, error) || r.fail_here(error);
}

bool read_object_form(TextReader& r, std::span<const std::string_view> names, std::size_t& index,
                      Content& rest) {
  r.advance();
  Content::Object members;
  bool first = true;
  bool tagged = false;
  for (;;) {
    std::string_view key;
    Step s = r.next_key(first, key);
    if (s == Step::kFail) return false;
    if (s == Step::kEnd) break;
    if (key == kTagKey) {
      if (tagged) return fail_duplicate(r, key);
      tagged = true;
      if (!r.colon() || !read_tag(r, names, index)) return false;
      continue;
    }
    // The key may live in the reader's scratch buffer, which the value's strings reuse.
    std::string owned_key(key);
    if (!r.colon()) return false;
    Content value;
    if (!r.read_content(value)) return false;
    members.emplace_back(std::move(owned_key), std::move(value));
  }
  r.leave();
  // Known only at the end of the object, so an error in any member is reported first.
  if (!tagged) return r.fail_here(missing_field_message(kTagKey));
  // Repeated keys are all still in members; the record's reader judges them.
  rest = Content::object(std::move(members));
  return true;
}

bool read_array_form(TextReader& r, std::span<const std::string_view> names, std::size_t& index,
                     Content& rest) {
  r.advance();
  bool first = true;
  Step s = r.next_element(first);
  if (s == Step::kFail) return false;
  if (s == Step::kEnd) return r.fail_here(missing_field_message(kTagKey));
  if (!read_tag(r, names, index)) return false;
  Content::Array items;
  for (;;) {
    s = r.next_element(first);
    if (s == Step::kFail) return false;
    if (s == Step::kEnd) break;
    if (!r.read_content(items.emplace_back())) return false;
  }
  r.leave();
  // The tag is not among the items, so ["Greeting","x","t"] leaves ["x","t"] and positions match
  // the record's table.
  rest = Content(std::move(items));
  return true;
}

}  // namespace

bool read_tagged_text(TextReader& r, std::span<const std::string_view> names,
                      std::string_view message_name, std::size_t& index, Content& rest) {
  int c = r.peek();
  if (c != '{' && c != '[') {
    return r.fail_invalid_type(std::string("internally tagged enum ") + std::string(message_name));
  }
  if (!r.enter()) return false;
  return c == '{' ? read_object_form(r, names, index, rest)
                  : read_array_form(r, names, index, rest);
}

// For Greeting this appends {"type":"Greeting" and stops; the caller adds the comma, the members
// and the closing brace.
void write_tag(std::string_view tag, std::string& out) {
  out += "{\"type\":";
  write_json_string(tag, out);
}

}  // namespace vyr_core::json::detail
