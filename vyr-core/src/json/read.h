#pragma once
// Reading JSON text.
//
// A text is one document: optional white space (space, tab, line feed, carriage return
// only), one value, optional white space, the end. Strings must be UTF-8 (strict: no
// overlong forms, no surrogates); escapes are \" \\ \/ \b \f \n \r \t and \uXXXX, a leading
// surrogate escape needing a trailing one. Numbers follow the JSON grammar; a magnitude too
// large for a double fails with "number out of range", one too small reads as 0.0. Arrays
// and objects nest at most 127 levels (the outermost is level 1; the limit counts every
// level a reader opens, records and free values alike); opening level 128 fails with
// "recursion limit exceeded". Skipped values only have to be well-formed: no depth limit,
// and they are skipped without recursion.
//
// Every error ends with " at line L column C": L is 1 plus the line feeds before the point
// of the error, C the bytes from the start of that line to the point. The point is just
// after the last byte consumed; a syntax error is found on the byte looked at, which counts
// as consumed; at the end of the text it is the end.
//
// `TextReader` is the cursor that every text reader shares (values, buffered content and
// records, see record.h). Its methods return false on failure and keep the first error; a
// caller stops at the first false and passes it up.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "json/value.h"

namespace vyr_core::json {

// A number as read: its kind is kU64, kI64 or kDouble.
struct Number {
  Kind kind = Kind::kU64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

// What a container step found.
enum class Step : std::uint8_t { kItem, kEnd, kFail };

class TextReader {
 public:
  static constexpr int kEnd = -1;
  static constexpr int kMaxDepth = 127;

  explicit TextReader(std::string_view text);
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // Skips white space; the next byte (not consumed), or kEnd.
  int peek();
  // Consumes the byte that peek() returned.
  void advance() { ++p_; }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  // Whole values at the current position.
  bool read_value(Value& out);      // under the nesting limit
  bool read_content(Content& out);  // under the nesting limit
  bool skip_value();                // well-formedness only
  bool check_value();               // as read_value accepts it, keeping nothing
  // A value whose text is exactly what write_json writes from the value it reads as (no
  // white space, object keys strictly ascending, object keys without escapes): consumed,
  // with `text` its bytes. Any other text, well-formed or not, is left unconsumed, and no
  // error is kept: read it with read_value, which reports as ever.
  bool read_canonical(std::string_view& text);
  // After the document: white space, then the end, else "trailing characters".
  bool finish();

  // Tokens. read_string needs peek() == '"'; the view stays valid until the next string is
  // read. read_number needs peek() to be '-' or a digit. read_literal consumes an ident
  // ("null", "true", "false") whose first byte peek() returned.
  bool read_string(std::string_view& out);
  bool read_number(Number& out);
  bool read_literal(std::string_view ident);

  // Containers. enter() is called with '[' or '{' peeked, before consuming it; it fails at
  // the 128th level. leave() closes the level.
  bool enter();
  void leave() { --depth_; }
  // After '{' was consumed: the next key (kItem, key set), or the closing '}' (kEnd,
  // consumed). `first` is true before the first member and is updated.
  Step next_key(bool& first, std::string_view& key);
  // The ':' after a key.
  bool colon();
  // After '[' was consumed: an element follows (kItem), or ']' (kEnd, consumed).
  Step next_element(bool& first);
  // After the last element a record takes: ']' or the too-long-array errors.
  bool close_array();

  // Errors. Each returns false.
  bool fail_syntax(std::string_view what);  // at the byte peek() returned, or the end
  bool fail_here(std::string_view what);    // just after what was consumed
  // Reads the value found where `expected` was wanted (a scalar is consumed; an array or
  // object is not) and fails with "invalid type: <found>, expected <expected>".
  bool fail_invalid_type(std::string_view expected);

  bool failed() const { return failed_; }
  // The first error, with its position suffix.
  Error error() const;

 private:
  template <class Sink>
  bool parse_any(Sink& sink, bool limited);
  bool read_string_slow(const char* start, std::string_view& out);
  bool read_escape();
  bool check_utf8();
  bool fail_at(std::size_t point, std::string_view what);

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  bool failed_ = false;
  std::size_t error_point_ = 0;
  std::string error_text_;
  std::string scratch_;
  std::vector<bool> nesting_;  // open containers of parse_any, true for an object
};

// Whether the bytes are strict UTF-8, under the same rules as strings in JSON text.
bool is_valid_utf8(std::string_view text);

// One document into a value or buffered content.
Result<Value> parse_json(std::string_view text);
Result<Content> parse_json_content(std::string_view text);

}  // namespace vyr_core::json
