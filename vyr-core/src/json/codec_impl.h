/*
 * Supplies the codecs for strings, booleans, integers, optionals, vectors, free values and
 * enumerations. Each one offers the same set of operations (compact text, pretty text, conversion
 * to a Value, reading from text or from a tree), which lets containers call Codec<T> without
 * knowing what T is. Scalar and enumeration reads go through the detail functions, which check
 * type, range or name, and only then is the result cast to the C++ type. Any failed read returns
 * false at once, and the containers hand that on unchanged.
 */
#pragma once
// The codecs of the built-in field types (included by codec.h; see there).

#include <concepts>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/read.h"
#include "json/value.h"
#include "json/write.h"

namespace vyr_core::json {
namespace detail {

// Readers shared by the templates below (codec.cpp); tree readers exist for Value and
// Content.
bool read_text_string(TextReader& r, std::string& out);
bool read_text_bool(TextReader& r, bool& out);
bool read_text_integer(TextReader& r, std::int64_t min, std::uint64_t max, std::string_view width,
                       Number& out);
bool read_text_enum(TextReader& r, std::span<const std::string_view> names, std::size_t& index);
// For optional values: consumes a null (true, `is_null` set) or nothing.
bool read_text_null(TextReader& r, bool& is_null);
template <class P>
bool read_tree_string(const BasicValue<P>& n, std::string& out, std::string& error);
template <class P>
bool read_tree_bool(const BasicValue<P>& n, bool& out, std::string& error);
template <class P>
bool read_tree_integer(const BasicValue<P>& n, std::int64_t min, std::uint64_t max,
                       std::string_view width, Number& out, std::string& error);
template <class P>
bool read_tree_enum(const BasicValue<P>& n, std::span<const std::string_view> names,
                    std::size_t& index, std::string& error);
template <class P>
bool read_tree_sequence(const BasicValue<P>& n, std::string& error);  // "a sequence"
void read_tree_value(const Value& n, Value& out);
void read_tree_value(const Content& n, Value& out);
bool find_enum_name(std::span<const std::string_view> names, std::string_view name,
                    std::size_t& index, std::string& error);

// Picks the type name used in error messages from size and signedness, not from the C++ spelling,
// so two different types of equal size and sign share a name. A two-byte unsigned type gives
// "u16", as in "invalid value: integer `70000`, expected u16".
template <class T>
constexpr std::string_view integer_width() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

}  // namespace detail

template <>
struct Codec<std::string> {
  static void write(const std::string& v, std::string& out) { write_json_string(v, out); }
  static void write_pretty(const std::string& v, PrettyWriter& w) { write_json_string(v, w.out); }
  static Value to_value(const std::string& v) { return Value(v); }
  static bool read(TextReader& r, std::string& out) { return detail::read_text_string(r, out); }
  template <class P>
  static bool read(const BasicValue<P>& n, std::string& out, std::string& error) {
    return detail::read_tree_string(n, out, error);
  }
  // Lets a string field be left out when empty. The boolean and integer codecs have no such
  // member, because false and 0 are values and not absence.
  static bool is_empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
  static void write(bool v, std::string& out) { out += v ? "true" : "false"; }
  // A boolean is a single token without inner layout, so pretty and compact text are the same.
  static void write_pretty(bool v, PrettyWriter& w) { write(v, w.out); }
  static Value to_value(bool v) { return Value(v); }
  static bool read(TextReader& r, bool& out) { return detail::read_text_bool(r, out); }
  template <class P>
  static bool read(const BasicValue<P>& n, bool& out, std::string& error) {
    return detail::read_tree_bool(n, out, error);
  }
};

// bool counts as integral in C++, so it is excluded by name; it must appear as true or false and
// not as 1 or 0.
template <class T>
requires(std::integral<T> && !std::same_as<T, bool>) struct Codec<T> {
  // The lower bound is signed and the upper one unsigned because no single 64-bit type holds both
  // the i64 minimum and the u64 maximum. For a 16-bit unsigned type the pair is 0 and 65535; for a
  // 32-bit signed type it is -2147483648 and 2147483647.
  static constexpr std::int64_t kMin = static_cast<std::int64_t>(std::numeric_limits<T>::min());
  static constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  static void write(T v, std::string& out) {
    // The writer follows the type's sign, so values above the i64 maximum keep their digits.
    if constexpr (std::is_signed_v<T>) {
      write_json_i64(v, out);
    } else {
      write_json_u64(v, out);
    }
  }
  static void write_pretty(T v, PrettyWriter& w) { write(v, w.out); }
  static Value to_value(T v) { return Value(v); }
  // Must run only after the range check has passed, since the casts would silently cut a number
  // that is too large. A double does not get this far because integer_from_number refuses it,
  // which leaves the signed and the unsigned member to choose between.
  static void take(const Number& n, T& out) {
    out = n.kind == Kind::kI64 ? static_cast<T>(n.i) : static_cast<T>(n.u);
  }
  static bool read(TextReader& r, T& out) {
    Number n;
    if (!detail::read_text_integer(r, kMin, kMax, detail::integer_width<T>(), n)) return false;
    take(n, out);
    // out is assigned only on success, so a refused number leaves the caller's old value in place.
    return true;
  }
  template <class P>
  static bool read(const BasicValue<P>& node, T& out, std::string& error) {
    Number n;
    if (!detail::read_tree_integer(node, kMin, kMax, detail::integer_width<T>(), n, error))
      return false;
    take(n, out);
    return true;
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static void write(const std::optional<T>& v, std::string& out) {
    if (v) {
      Codec<T>::write(*v, out);
    } else {
      out += "null";
    }
  }
  static void write_pretty(const std::optional<T>& v, PrettyWriter& w) {
    if (v) {
      Codec<T>::write_pretty(*v, w);
    } else {
      w.out += "null";
    }
  }
  static Value to_value(const std::optional<T>& v) { return v ? Codec<T>::to_value(*v) : Value(); }
  static bool read(TextReader& r, std::optional<T>& out) {
    // A null is consumed by the helper and clears the optional. Without one the reader has not
    // moved, and the inner codec starts at the same position.
    bool is_null = false;
    if (!detail::read_text_null(r, is_null)) return false;
    if (is_null) {
      out.reset();
      return true;
    }
    // The inner value is read in place, so T needs a default constructor, and a failed read leaves
    // the optional engaged.
    return Codec<T>::read(r, out.emplace());
  }
  template <class P>
  static bool read(const BasicValue<P>& n, std::optional<T>& out, std::string& error) {
    if (n.is_null()) {
      out.reset();
      return true;
    }
    return Codec<T>::read(n, out.emplace(), error);
  }
  // Only a missing value counts as empty: an optional that holds an empty string does not.
  static bool is_empty(const std::optional<T>& v) { return !v.has_value(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static void write(const std::vector<T>& v, std::string& out) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0) out += ',';
      Codec<T>::write(v[i], out);
    }
    out += ']';
  }
  static void write_pretty(const std::vector<T>& v, PrettyWriter& w) {
    // Handled first so that an empty list gives "[]" with no line break inside.
    if (v.empty()) {
      w.out += "[]";
      return;
    }
    pretty_json_begin_array(w);
    for (std::size_t i = 0; i < v.size(); ++i) {
      pretty_json_element(w, i == 0);
      Codec<T>::write_pretty(v[i], w);
    }
    pretty_json_end_array(w);
  }
  static Value to_value(const std::vector<T>& v) {
    Value::Array a;
    a.reserve(v.size());
    for (const T& e : v) a.push_back(Codec<T>::to_value(e));
    return Value(std::move(a));
  }
  static bool read(TextReader& r, std::vector<T>& out) {
    if (r.peek() != '[') return r.fail_invalid_type("a sequence");
    // enter() can refuse the array, so it is asked before the bracket is consumed. The matching
    // leave() is reached only when the whole array was read.
    if (!r.enter()) return false;
    r.advance();
    out.clear();
    bool first = true;
    for (;;) {
      Step s = r.next_element(first);
      if (s == Step::kFail) return false;
      if (s == Step::kEnd) break;
      // Each element is appended first and then filled, so after a failure the list ends with the
      // element that could not be read.
      if (!Codec<T>::read(r, out.emplace_back())) return false;
    }
    r.leave();
    return true;
  }
  template <class P>
  static bool read(const BasicValue<P>& n, std::vector<T>& out, std::string& error) {
    if (!detail::read_tree_sequence(n, error)) return false;
    // The kind check above must come first, because as_array() is meant for array nodes; it also
    // means a wrong type leaves the old list alone.
    out.clear();
    out.reserve(n.as_array().size());
    for (const BasicValue<P>& e : n.as_array()) {
      if (!Codec<T>::read(e, out.emplace_back(), error)) return false;
    }
    return true;
  }
  static bool is_empty(const std::vector<T>& v) { return v.empty(); }
};

// A free JSON value: any JSON, kept as read (from text, under the nesting limit).
template <>
struct Codec<Value> {
  static void write(const Value& v, std::string& out) { write_json(v, out); }
  static void write_pretty(const Value& v, PrettyWriter& w) { write_json_pretty(v, w); }
  static Value to_value(const Value& v) { return v; }
  static bool read(TextReader& r, Value& out) { return r.read_value(out); }
  template <class P>
  static bool read(const BasicValue<P>& n, Value& out, std::string&) {
    // Overload choice does the work here: a Value is copied, a Content is converted. Every node is
    // a valid free value, so this cannot report an error and the message argument stays unnamed.
    detail::read_tree_value(n, out);
    return true;
  }
};

template <JsonEnum E>
struct Codec<E> {
  // enum_name indexes the table without a bounds check, so e must be one of the values the table
  // covers.
  static void write(E e, std::string& out) { write_json_string(enum_name(e), out); }
  static void write_pretty(E e, PrettyWriter& w) { write(e, w.out); }
  static Value to_value(E e) { return Value(enum_name(e)); }
  static bool read(TextReader& r, E& out) {
    std::size_t i = 0;
    if (!detail::read_text_enum(r, kEnumTable<E>.names, i)) return false;
    // i is a valid position in the table here, and positions equal the enumeration's values.
    out = static_cast<E>(i);
    return true;
  }
  template <class P>
  static bool read(const BasicValue<P>& n, E& out, std::string& error) {
    std::size_t i = 0;
    if (!detail::read_tree_enum(n, kEnumTable<E>.names, i, error)) return false;
    out = static_cast<E>(i);
    return true;
  }
};

// Turns a bare name, outside any JSON, into its value with the search the codec above also relies
// on; an unknown name returns the error text that lists the accepted names.
template <JsonEnum E>
Result<E> enum_from_name(std::string_view name) {
  std::size_t i = 0;
  std::string error;
  if (!detail::find_enum_name(kEnumTable<E>.names, name, i, error)) return fail(std::move(error));
  return static_cast<E>(i);
}

}  // namespace vyr_core::json
