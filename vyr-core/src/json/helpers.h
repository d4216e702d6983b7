#pragma once
// Shared helpers of the record readers and writers that are not tied to one record.
//
// The `json_value_put_string` family puts one field into an object value under
// construction: it copies the key, turns the value into a JSON value and puts it there
// (replacing a present key). Integers become numbers (a non-negative value unsigned, a
// negative one signed); absent optionals become null. `json_value_put` does the same for
// any codec type, so a record's own put function is one line:
//   void json_value_put_hlc_timestamp(json::Value& o, std::string_view k,
//                                     const HlcTimestamp& t) { json::json_value_put(o, k, t); }

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "json/codec.h"
#include "json/read.h"
#include "json/value.h"

namespace vyr_core::json {

template <Encodable T>
void json_value_put(Value& object, std::string_view key, const T& v) {
  object.put(key, Codec<T>::to_value(v));
}

void json_value_put_string(Value& object, std::string_view key, std::string_view v);
void json_value_put_optional_string(Value& object, std::string_view key,
                                    const std::optional<std::string>& v);
void json_value_put_bool(Value& object, std::string_view key, bool v);
void json_value_put_u32(Value& object, std::string_view key, std::uint32_t v);
void json_value_put_i32(Value& object, std::string_view key, std::int32_t v);
void json_value_put_i64(Value& object, std::string_view key, std::int64_t v);
void json_value_put_optional_i64(Value& object, std::string_view key,
                                 std::optional<std::int64_t> v);
void json_value_put_optional_u32(Value& object, std::string_view key,
                                 std::optional<std::uint32_t> v);
void json_value_put_string_list(Value& object, std::string_view key,
                                const std::vector<std::string>& v);
// A deep copy of a free JSON value.
void json_value_put_json_value(Value& object, std::string_view key, const Value& v);

// Optional values from JSON text at the reader: after white space, a value that begins
// with "n" must be exactly null and gives absent ("expected ident" otherwise, "EOF while
// parsing a value" at the end); anything else is read as the inner type.
bool optional_u16_from_json(TextReader& r, std::optional<std::uint16_t>& out);
bool optional_i64_from_json(TextReader& r, std::optional<std::int64_t>& out);
bool optional_string_from_json(TextReader& r, std::optional<std::string>& out);
// A JSON array of strings (null elements refused).
bool string_list_from_json(TextReader& r, std::vector<std::string>& out);
// A JSON object into an object value, member by member; a repeated key keeps its last
// value without an error. Anything else fails with "invalid type: ..., expected a map".
bool json_value_object_from_json(TextReader& r, Value& out);

// Integer members of buffered content, under the integer rules ("u32", "i32", "u64").
Result<std::uint32_t> content_to_u32(const Content& c);
Result<std::int32_t> content_to_i32(const Content& c);
Result<std::uint64_t> content_to_u64(const Content& c);

}  // namespace vyr_core::json
