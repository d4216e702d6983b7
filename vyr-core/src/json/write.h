#pragma once
// JSON text writers. Every writer appends to the caller's buffer and cannot fail.
//
// Compact form: no white space anywhere. Strings escape the quotation mark, the backslash
// and the bytes 0x00-0x1F (\b \t \n \f \r, the others as \u00xx in lower case); nothing
// else is escaped (solidus, 0x7F and non-ASCII stay as their UTF-8 bytes). Integers are
// plain decimal. A double is written with the shortest digits that read back as the same
// double: 0 as "0.0", magnitudes from 1e-5 up to (not including) 1e16 in plain notation with
// at least one digit after the point ("1.0", "0.00001"), other magnitudes as mantissa, "e",
// sign and exponent ("1e+16", "1.5e+20", "1e-6"); a value that is not finite as null.
//
// Pretty form: the same tokens, two-space indentation, one member or element per line,
// ": " after each key; empty objects and arrays as "{}" and "[]" on their own line; no
// line break after the outermost closing bracket.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"

namespace vyr_core::json {

void write_json_string(std::string_view s, std::string& out);
void write_json_u64(std::uint64_t n, std::string& out);
void write_json_i64(std::int64_t n, std::string& out);
void write_json_double(double d, std::string& out);
// The float notation above without the null case, for error texts ("1.0", "1e+16").
std::string format_json_double(double d);
// The same into a buffer, without allocating; the length written.
std::size_t format_json_double_to(double d, char (&buf)[40]);

// A JSON value in compact text; objects with their keys in ascending byte order.
void write_json(const Value& v, std::string& out);
std::string to_json_text(const Value& v);

// The state of a pretty writer: its buffer and the depth of the innermost open bracket.
struct PrettyWriter {
  explicit PrettyWriter(std::string& buffer, int depth = 0) : out(buffer), depth(depth) {}
  std::string& out;
  int depth;
};

// Opens an object that will have members: "{" and one level deeper.
void pretty_json_begin_object(PrettyWriter& w);
// Starts a member: "," unless it is the first, a line break, the indentation, the quoted
// key and ": ". The caller then writes the value.
void pretty_json_key(PrettyWriter& w, std::string_view key, bool first);
// Closes an object that had members: one level up, a line break, the indentation, "}".
void pretty_json_end_object(PrettyWriter& w);
// The same three for arrays that have elements.
void pretty_json_begin_array(PrettyWriter& w);
void pretty_json_element(PrettyWriter& w, bool first);
void pretty_json_end_array(PrettyWriter& w);

// A JSON value in pretty text at the writer's depth.
void write_json_pretty(const Value& v, PrettyWriter& w);
void write_json_pretty(const Value& v, std::string& out);

}  // namespace vyr_core::json
