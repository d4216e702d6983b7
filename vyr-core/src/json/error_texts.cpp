/*
 * Builds the wording of JSON read errors. The found_ functions describe what the input held, the
 * expectation functions describe what was wanted, and the message functions join the two into one
 * sentence. integer_from_number adds the shared range check, and redact_found_strings later
 * removes quoted input from a finished message. That removal depends on the exact opening and
 * escaping produced by found_string, so the two must change together.
 */
#include "json/error_texts.h"

#include <fmt/format.h>

#include "json/write.h"

namespace vyr_core::json {

std::string found_null() { return "null"; }

std::string found_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

std::string found_number(const Number& n) {
  switch (n.kind) {
    case Kind::kU64:
      return fmt::format("integer `{}`", n.u);
    case Kind::kI64:
      return fmt::format("integer `{}`", n.i);
    default:
      return fmt::format("floating point `{}`", format_json_double(n.d));
  }
}

std::string found_string(std::string_view s) {
  std::string out = "string \"";
  for (char ch : s) {
    // Without the unsigned cast, bytes of 0x80 and above could be negative where char is signed,
    // would count as below 0x20, and UTF-8 text would be escaped instead of copied.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Replaces each quoted string with the words "a string": the message 'invalid type: string "abc",
// expected u16' becomes 'invalid type: a string, expected u16'.
std::string redact_found_strings(std::string_view message) {
  constexpr std::string_view kOpen = "string \"";
  std::string out;
  out.reserve(message.size());
  for (;;) {
    std::size_t at = message.find(kOpen);
    if (at == std::string_view::npos) break;
    out.append(message.substr(0, at));
    // found_string escapes quotes and backslashes, so the first unescaped quote closes it.
    std::size_t i = at + kOpen.size();
    while (i < message.size() && message[i] != '"') i += message[i] == '\\' ? 2 : 1;
    out += "a string";
    // Skips past the closing quote. If none was found, the rest of the message is dropped rather
    // than shown; i can then even exceed the size by one, when a backslash is the last character.
    message.remove_prefix(i < message.size() ? i + 1 : message.size());
  }
  out.append(message);
  return out;
}

namespace {

// Arrays and objects are named by shape alone, so their contents do not enter the message.
template <class P>
std::string found_tree(const BasicValue<P>& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return found_null();
    case Kind::kBool:
      return found_bool(v.as_bool());
    case Kind::kU64:
      return found_number(Number{.kind = Kind::kU64, .u = v.as_u64()});
    case Kind::kI64:
      return found_number(Number{.kind = Kind::kI64, .i = v.as_i64()});
    case Kind::kDouble:
      return found_number(Number{.kind = Kind::kDouble, .d = v.as_double()});
    case Kind::kString:
      return found_string(v.as_string());
    case Kind::kArray:
      return "sequence";
    case Kind::kObject:
      break;
  }
  return "map";
}

}  // namespace

std::string found_value(const Value& v) { return found_tree(v); }
std::string found_value(const Content& c) { return found_tree(c); }

std::string invalid_type_message(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length_message(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string missing_field_message(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

std::string duplicate_field_message(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

// The wording depends on the number of names: one gives "expected `A`", two give "expected `A` or
// `B`", and three give "expected one of `A`, `B`, `C`".
std::string unknown_variant_message(std::string_view given,
                                    std::span<const std::string_view> names) {
  std::string out = fmt::format("unknown variant `{}`, ", given);
  if (names.empty()) return out + "there are no variants";
  out += "expected ";
  if (names.size() == 2) return out + fmt::format("`{}` or `{}`", names[0], names[1]);
  if (names.size() > 2) out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string record_expectation(std::string_view name, bool variant) {
  return fmt::format("{} {}", variant ? "struct variant" : "struct", name);
}

// For a name Foo with one field this gives "struct Foo with 1 element"; as a variant with two
// fields, "struct variant Foo with 2 elements". Zero takes the plural.
std::string record_length_expectation(std::string_view name, bool variant, std::size_t fields) {
  return fmt::format("{} with {} {}", record_expectation(name, variant), fields,
                     fields == 1 ? "element" : "elements");
}

std::string sequence_length_expectation(std::size_t fields) {
  return fmt::format("{} {} in sequence", fields, fields == 1 ? "element" : "elements");
}

// Refuses any double, even a whole one such as 3.0, as a wrong type; an integer out of range is a
// wrong value instead.
bool integer_from_number(const Number& n, std::int64_t min, std::uint64_t max,
                         std::string_view width, std::string& error) {
  if (n.kind == Kind::kDouble) {
    error = invalid_type_message(found_number(n), width);
    return false;
  }
  // Each kind is tested against one bound only, so a kI64 number is expected to be negative and
  // larger ones to arrive as kU64. For u16, 70000 fails 70000 <= 65535 and -1 fails -1 >= 0.
  bool fits = n.kind == Kind::kU64 ? n.u <= max : n.i >= min;
  if (!fits) error = invalid_value_message(found_number(n), width);
  return fits;
}

}  // namespace vyr_core::json
