/*
 * Builds the codecs of optionals, vectors and enumerations on top of the codecs of their parts. An
 * optional or vector passes each inner value to Codec<T>, so nested types work by recursion, and
 * an inner failure returns false straight up through the outer codecs. Enumerations travel as
 * names: the readers get an index from the shared helpers and cast it to the enumeration.
 */
#pragma once
// The codecs of optional values, lists and enumerations (included by codec.h).

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/codec_scalars.h"

namespace vyr_core::json {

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
  // An absent value becomes a default-built Value, standing for the null that write gives.
  static Value to_value(const std::optional<T>& v) { return v ? Codec<T>::to_value(*v) : Value(); }
  static bool read(TextReader& r, std::optional<T>& out) {
    bool is_null = false;
    if (!detail::read_text_null(r, is_null)) return false;
    if (is_null) {
      out.reset();
      return true;
    }
    // emplace() builds a fresh T to read into, so T must be default constructible. After a failure
    // the optional holds a value that may be only partly read.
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
    // An empty list stays "[]" on one line instead of opening and closing an indented block.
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
    if (!r.enter()) return false;
    r.advance();
    // Earlier elements are dropped, so a read replaces the list and never appends to it. The clear
    // comes after the type check, so input that is not an array leaves out as it was.
    out.clear();
    bool first = true;
    for (;;) {
      Step s = r.next_element(first);
      if (s == Step::kFail) return false;
      if (s == Step::kEnd) break;
      if (!Codec<T>::read(r, out.emplace_back())) return false;
    }
    r.leave();
    return true;
  }
  template <class P>
  static bool read(const BasicValue<P>& n, std::vector<T>& out, std::string& error) {
    if (!detail::read_tree_sequence(n, error)) return false;
    out.clear();
    // The tree knows its element count, so one allocation is enough; the text reader cannot know
    // it in advance.
    out.reserve(n.as_array().size());
    for (const BasicValue<P>& e : n.as_array()) {
      if (!Codec<T>::read(e, out.emplace_back(), error)) return false;
    }
    return true;
  }
  static bool is_empty(const std::vector<T>& v) { return v.empty(); }
};

template <JsonEnum E>
struct Codec<E> {
  static void write(E e, std::string& out) { write_json_string(enum_name(e), out); }
  static void write_pretty(E e, PrettyWriter& w) { write(e, w.out); }
  static Value to_value(E e) { return Value(enum_name(e)); }
  static bool read(TextReader& r, E& out) {
    std::size_t i = 0;
    if (!detail::read_text_enum(r, kEnumTable<E>.names, i)) return false;
    // The index is a position in the names table, and the table follows the values 0, 1, 2 and so
    // on, so the cast gives the value with that name.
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

// Uses the same search as the JSON readers, so a bad name gives the same unknown-variant message,
// without a position.
template <JsonEnum E>
Result<E> enum_from_name(std::string_view name) {
  std::size_t i = 0;
  std::string error;
  if (!detail::find_enum_name(kEnumTable<E>.names, name, i, error)) return fail(std::move(error));
  return static_cast<E>(i);
}

}  // namespace vyr_core::json
