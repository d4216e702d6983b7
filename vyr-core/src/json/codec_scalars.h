/*
 * Supplies the codecs for strings, booleans, integers and free JSON values, and declares the
 * reader functions they share with the enumeration and container codecs. The templates stay thin:
 * they pass the type's limits and name to a detail function, which does the checking, and then
 * narrow the checked result to the C++ type. Writing needs no checks and appends straight to the
 * output string, so earlier text in it is kept.
 */
#pragma once
// The codecs of the scalar field types and of free values (included by codec.h).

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

// Chosen by size and sign, so any eight-byte signed type is called "i64" in errors whatever its
// C++ name. Sizes other than 1, 2 and 4 fall to the 64-bit names.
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
  // A string is one token, so the writer's depth plays no part and only its output buffer is used.
  static void write_pretty(const std::string& v, PrettyWriter& w) { write_json_string(v, w.out); }
  static Value to_value(const std::string& v) { return Value(v); }
  static bool read(TextReader& r, std::string& out) { return detail::read_text_string(r, out); }
  template <class P>
  static bool read(const BasicValue<P>& n, std::string& out, std::string& error) {
    return detail::read_tree_string(n, out, error);
  }
  static bool is_empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
  static void write(bool v, std::string& out) { out += v ? "true" : "false"; }
  static void write_pretty(bool v, PrettyWriter& w) { write(v, w.out); }
  static Value to_value(bool v) { return Value(v); }
  static bool read(TextReader& r, bool& out) { return detail::read_text_bool(r, out); }
  template <class P>
  static bool read(const BasicValue<P>& n, bool& out, std::string& error) {
    return detail::read_tree_bool(n, out, error);
  }
};

// Covers all integer widths with one template. bool also satisfies std::integral and is shut out
// so that it keeps its true and false form.
template <class T>
requires(std::integral<T> && !std::same_as<T, bool>) struct Codec<T> {
  // Two differently signed bounds together span every width: i64 needs a negative minimum and u64
  // a maximum beyond the signed range. For an 8-bit signed type they are -128 and 127.
  static constexpr std::int64_t kMin = static_cast<std::int64_t>(std::numeric_limits<T>::min());
  static constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  static void write(T v, std::string& out) {
    if constexpr (std::is_signed_v<T>) {
      write_json_i64(v, out);
    } else {
      write_json_u64(v, out);
    }
  }
  static void write_pretty(T v, PrettyWriter& w) { write(v, w.out); }
  static Value to_value(T v) { return Value(v); }
  // Copies from the member that the kind marks as set. Callers must have checked the range first:
  // 300 cast to an 8-bit unsigned type would quietly become 44.
  static void take(const Number& n, T& out) {
    out = n.kind == Kind::kI64 ? static_cast<T>(n.i) : static_cast<T>(n.u);
  }
  static bool read(TextReader& r, T& out) {
    Number n;
    if (!detail::read_text_integer(r, kMin, kMax, detail::integer_width<T>(), n)) return false;
    take(n, out);
    return true;
  }
  template <class P>
  static bool read(const BasicValue<P>& node, T& out, std::string& error) {
    Number n;
    // The limits and the width name go in as plain arguments, so one compiled reader per tree type
    // serves every integer width.
    if (!detail::read_tree_integer(node, kMin, kMax, detail::integer_width<T>(), n, error))
      return false;
    take(n, out);
    return true;
  }
};

// A free JSON value: any JSON, kept as read (from text, under the nesting limit).
template <>
struct Codec<Value> {
  static void write(const Value& v, std::string& out) { write_json(v, out); }
  static void write_pretty(const Value& v, PrettyWriter& w) { write_json_pretty(v, w); }
  // Already in the target form, so this is a plain copy of the whole tree.
  static Value to_value(const Value& v) { return v; }
  static bool read(TextReader& r, Value& out) { return r.read_value(out); }
  template <class P>
  static bool read(const BasicValue<P>& n, Value& out, std::string&) {
    // Picks the overload for the node's type, Value or Content. No kind of node is refused, hence
    // the constant true.
    detail::read_tree_value(n, out);
    return true;
  }
};

}  // namespace vyr_core::json
