/*
 * Gives record code plain functions over the codec templates. The put functions build one Value
 * and hand it to the object's put, either directly or, for optionals and lists, through the Codec
 * of that type. The readers advance the caller's TextReader and on false leave the error in it,
 * while the content functions return a Result whose error has no position.
 */
#include "json/helpers.h"

namespace vyr_core::json {

void json_value_put_string(Value& object, std::string_view key, std::string_view v) {
  object.put(key, Value(v));
}
void json_value_put_optional_string(Value& object, std::string_view key,
                                    const std::optional<std::string>& v) {
  json_value_put(object, key, v);
}
void json_value_put_bool(Value& object, std::string_view key, bool v) { object.put(key, Value(v)); }
void json_value_put_u32(Value& object, std::string_view key, std::uint32_t v) {
  object.put(key, Value(v));
}
void json_value_put_i32(Value& object, std::string_view key, std::int32_t v) {
  object.put(key, Value(v));
}
void json_value_put_i64(Value& object, std::string_view key, std::int64_t v) {
  object.put(key, Value(v));
}
// The key is put even for an absent value, so the object shows "u":null rather than lacking the
// member.
void json_value_put_optional_i64(Value& object, std::string_view key,
                                 std::optional<std::int64_t> v) {
  json_value_put(object, key, v);
}
void json_value_put_optional_u32(Value& object, std::string_view key,
                                 std::optional<std::uint32_t> v) {
  json_value_put(object, key, v);
}
void json_value_put_string_list(Value& object, std::string_view key,
                                const std::vector<std::string>& v) {
  json_value_put(object, key, v);
}
void json_value_put_json_value(Value& object, std::string_view key, const Value& v) {
  object.put(key, v);
}

bool optional_u16_from_json(TextReader& r, std::optional<std::uint16_t>& out) {
  return Codec<std::optional<std::uint16_t>>::read(r, out);
}
bool optional_i64_from_json(TextReader& r, std::optional<std::int64_t>& out) {
  return Codec<std::optional<std::int64_t>>::read(r, out);
}
bool optional_string_from_json(TextReader& r, std::optional<std::string>& out) {
  return Codec<std::optional<std::string>>::read(r, out);
}
bool string_list_from_json(TextReader& r, std::vector<std::string>& out) {
  return Codec<std::vector<std::string>>::read(r, out);
}
bool json_value_object_from_json(TextReader& r, Value& out) {
  // read_value takes a value of any kind, so the kind is checked first. The peek skips white space
  // but does not consume the brace, which read_value still needs. On failure `out` keeps its old
  // value.
  if (r.peek() != '{') return r.fail_invalid_type("a map");
  return r.read_value(out);
}

// The width is checked, not cut: 4294967296 is one above the u32 range and gives an error instead
// of 0.
Result<std::uint32_t> content_to_u32(const Content& c) { return from_content<std::uint32_t>(c); }
Result<std::int32_t> content_to_i32(const Content& c) { return from_content<std::int32_t>(c); }
Result<std::uint64_t> content_to_u64(const Content& c) { return from_content<std::uint64_t>(c); }

}  // namespace vyr_core::json
