/*
 * Reads strings, booleans, integers and enumeration names from JSON text or from a parsed tree, on
 * behalf of the codec templates. Text readers peek at the next character to refuse a wrong type
 * before consuming it, and leave their error in the TextReader; tree readers test the node's kind
 * and put the message in the error argument. Both kinds meet in integer_from_number and
 * find_enum_name, so range and name checks use the same wording for either source. When a reader
 * returns false, its output must not be used.
 */
#include "json/codec.h"

#include "json/error_texts.h"

namespace vyr_core::json::detail {

bool read_text_string(TextReader& r, std::string& out) {
  if (r.peek() != '"') return r.fail_invalid_type("a string");
  std::string_view s;
  if (!r.read_string(s)) return false;
  out.assign(s);
  return true;
}

bool read_text_bool(TextReader& r, bool& out) {
  int c = r.peek();
  // The first letter settles the value and read_literal then checks the whole word, so out may
  // already have changed when a misspelt word fails.
  if (c == 't' || c == 'f') {
    out = c == 't';
    return r.read_literal(out ? "true" : "false");
  }
  return r.fail_invalid_type("a boolean");
}

bool read_text_integer(TextReader& r, std::int64_t min, std::uint64_t max, std::string_view width,
                       Number& out) {
  int c = r.peek();
  if (c != '-' && (c < '0' || c > '9')) return r.fail_invalid_type(width);
  if (!r.read_number(out)) return false;
  std::string error;
  // The first character only shows that a number follows. Whether it is whole and in range is
  // decided here, after parsing: with a u8 range of 0 to 255, 300 gets this far and is then
  // refused.
  if (!integer_from_number(out, min, max, width, error)) return r.fail_here(error);
  return true;
}

// Fails only when the next character is an n that does not begin null. On any other character
// nothing is consumed and the result is true with is_null false, so the caller goes on to read the
// value.
bool read_text_null(TextReader& r, bool& is_null) {
  is_null = r.peek() == 'n';
  return !is_null || r.read_literal("null");
}

// Exact, case-sensitive search. The position found doubles as the enumeration's numeric value, so
// the order of names matters; index keeps its old value when nothing matches.
bool find_enum_name(std::span<const std::string_view> names, std::string_view name,
                    std::size_t& index, std::string& error) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      index = i;
      return true;
    }
  }
  error = unknown_variant_message(name, names);
  return false;
}

// Accepts a plain name or a one-member object: with the names TEXT, VOICE, IMAGE, both "VOICE" and
// {"VOICE":null} give index 1.
bool read_text_enum(TextReader& r, std::span<const std::string_view> names, std::size_t& index) {
  std::string error;
  std::string_view name;
  int c = r.peek();
  if (c == '"') {
    if (!r.read_string(name)) return false;
    return find_enum_name(names, name, index, error) || r.fail_here(error);
  }
  if (c == TextReader::kEnd) return r.fail_syntax("EOF while parsing a value");
  if (c != '{') return r.fail_syntax("expected value");
  // The object form: exactly one member, the name as key and null as value.
  if (!r.enter()) return false;
  r.advance();
  c = r.peek();
  if (c == TextReader::kEnd) return r.fail_syntax("EOF while parsing an object");
  if (c == '}') return r.fail_syntax("expected value");
  if (c != '"') return r.fail_syntax("key must be a string");
  if (!r.read_string(name)) return false;
  // The name is looked up before the colon is read, so an unknown name is reported ahead of any
  // syntax error later in the object.
  if (!find_enum_name(names, name, index, error)) return r.fail_here(error);
  if (!r.colon()) return false;
  c = r.peek();
  if (c == TextReader::kEnd) return r.fail_syntax("EOF while parsing a value");
  if (c != 'n') return r.fail_invalid_type("unit");
  if (!r.read_literal("null")) return false;
  c = r.peek();
  if (c == TextReader::kEnd) return r.fail_syntax("EOF while parsing an object");
  // A comma ends up here too, which is how a second member is refused.
  if (c != '}') return r.fail_syntax("expected value");
  r.advance();
  r.leave();
  return true;
}

template <class P>
bool read_tree_string(const BasicValue<P>& n, std::string& out, std::string& error) {
  if (!n.is_string()) {
    error = invalid_type_message(found_value(n), "a string");
    return false;
  }
  out = n.as_string();
  return true;
}

template <class P>
bool read_tree_bool(const BasicValue<P>& n, bool& out, std::string& error) {
  if (!n.is_bool()) {
    error = invalid_type_message(found_value(n), "a boolean");
    return false;
  }
  out = n.as_bool();
  return true;
}

template <class P>
bool read_tree_integer(const BasicValue<P>& n, std::int64_t min, std::uint64_t max,
                       std::string_view width, Number& out, std::string& error) {
  // Repacks the node as a Number so that tree and text input go through one range check. Kinds
  // that are not numbers are refused here, while a double is passed on and refused by
  // integer_from_number.
  switch (n.kind()) {
    case Kind::kU64:
      out = Number{.kind = Kind::kU64, .u = n.as_u64()};
      break;
    case Kind::kI64:
      out = Number{.kind = Kind::kI64, .i = n.as_i64()};
      break;
    case Kind::kDouble:
      out = Number{.kind = Kind::kDouble, .d = n.as_double()};
      break;
    default:
      error = invalid_type_message(found_value(n), width);
      return false;
  }
  return integer_from_number(out, min, max, width, error);
}

template <class P>
bool read_tree_enum(const BasicValue<P>& n, std::span<const std::string_view> names,
                    std::size_t& index, std::string& error) {
  if (n.is_string()) return find_enum_name(names, n.as_string(), index, error);
  if (!n.is_object()) {
    error = invalid_type_message(found_value(n), "string or map");
    return false;
  }
  // Refuses an empty object as well as one with several members; front() below needs at least one.
  if (n.members().size() != 1) {
    error = invalid_value_message("map", "map with a single key");
    return false;
  }
  const auto& [name, value] = n.members().front();
  if (!find_enum_name(names, name, index, error)) return false;
  if (!value.is_null()) {
    error = invalid_type_message(found_value(value), "unit");
    return false;
  }
  return true;
}

template <class P>
bool read_tree_sequence(const BasicValue<P>& n, std::string& error) {
  if (n.is_array()) return true;
  error = invalid_type_message(found_value(n), "a sequence");
  return false;
}

void read_tree_value(const Value& n, Value& out) { out = n; }
void read_tree_value(const Content& n, Value& out) { out = content_to_value(n); }

// The template bodies live in this source file, so each key policy must be instantiated here
// explicitly. A tree type with another policy would compile against the header's declarations but
// fail to link until it gets its own line below.
#define VYR_JSON_TREE_READERS(P)                                                        \
  template bool read_tree_string(const BasicValue<P>&, std::string&, std::string&);     \
  template bool read_tree_bool(const BasicValue<P>&, bool&, std::string&);              \
  template bool read_tree_integer(const BasicValue<P>&, std::int64_t, std::uint64_t,    \
                                  std::string_view, Number&, std::string&);             \
  template bool read_tree_enum(const BasicValue<P>&, std::span<const std::string_view>, \
                               std::size_t&, std::string&);                             \
  template bool read_tree_sequence(const BasicValue<P>&, std::string&);
VYR_JSON_TREE_READERS(SortedKeys)
VYR_JSON_TREE_READERS(ArrivalOrder)
#undef VYR_JSON_TREE_READERS

}  // namespace vyr_core::json::detail
