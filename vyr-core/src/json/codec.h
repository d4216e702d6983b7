#pragma once
// JSON codecs: how one C++ type is written and read. `Codec<T>` exists for text
// (std::string), bool, the integers (u16, u32, u64, i32, i64 and the other widths),
// std::optional<T> (null is absent), std::vector<T> (a JSON array), Value (a free JSON
// value), every enumeration that declares a `json_enum` table, and every record that
// declares a `json_record` table (record.h).
//
// A type with other rules plugs in by specialising Codec<T> with these members:
//   static void write(const T&, std::string& out);             // compact text
//   static void write_pretty(const T&, PrettyWriter& w);       // pretty text at w.depth
//   static Value to_value(const T&);                           // built as a value
//   static bool read(TextReader& r, T& out);                   // from text at r
//   template <class P>
//   static bool read(const BasicValue<P>& node, T& out, std::string& error);  // tree
// and, to be left out by `omit_when_empty` fields: static bool is_empty(const T&).
//
// Tree readers (from a Value or from buffered Content) give errors without a position;
// text readers leave theirs in the TextReader.
//
// Whole-document entry points, for any codec type T:
//   write(v, out), write_pretty(v, out), to_value(v)
//   read(reader, out)   : one value at a TextReader's position, inside a larger reader
//   from_text<T>(text)  : one document, " at line L column C" on errors
//   from_value<T>(value), from_content<T>(content)

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "json/read.h"
#include "json/value.h"
#include "json/write.h"

namespace vyr_core::json {

// The tag through which a type's `json_record` or `json_enum` table is found (by ADL).
template <class T>
struct Tag {};

template <class T>
struct Codec;

// An enumeration's names in the order of its values 0, 1, 2, ...
template <class E, std::size_t N>
struct EnumTable {
  std::array<std::string_view, N> names;
};
// Declares an enumeration's names:
//   constexpr auto json_enum(json::Tag<MessageType>) {
//     return json::enumeration<MessageType>("TEXT", "VOICE", "IMAGE", "CHECKLIST", "FILE");
//   }
template <class E, class... Names>
constexpr EnumTable<E, sizeof...(Names)> enumeration(Names... names) {
  return {{std::string_view(names)...}};
}

template <class E>
concept JsonEnum = std::is_enum_v<E> && requires {
  json_enum(Tag<E>{});
};
template <class E>
requires JsonEnum<E>
inline constexpr auto kEnumTable = json_enum(Tag<E>{});

// An enumeration's name, and its value from a name (the unknown-variant error otherwise).
template <JsonEnum E>
constexpr std::string_view enum_name(E e) {
  return kEnumTable<E>.names[static_cast<std::size_t>(e)];
}
template <JsonEnum E>
Result<E> enum_from_name(std::string_view name);

template <class T>
concept Encodable = requires(const T& v, std::string& out) {
  Codec<T>::write(v, out);
};

// Whole-document entry points.
template <Encodable T>
void write(const T& v, std::string& out) {
  Codec<T>::write(v, out);
}
template <Encodable T>
void write_pretty(const T& v, std::string& out) {
  PrettyWriter w(out);
  Codec<T>::write_pretty(v, w);
}
// Inside a hand-written pretty writer, at the writer's depth.
template <Encodable T>
void write_pretty(const T& v, PrettyWriter& w) {
  Codec<T>::write_pretty(v, w);
}
template <Encodable T>
Value to_value(const T& v) {
  return Codec<T>::to_value(v);
}
// One value at the reader's position (the caller then goes on, or calls r.finish()).
template <Encodable T>
bool read(TextReader& r, T& out) {
  return Codec<T>::read(r, out);
}
template <Encodable T>
Result<T> from_text(std::string_view text) {
  TextReader r(text);
  T out{};
  if (!Codec<T>::read(r, out) || !r.finish()) return std::unexpected(r.error());
  return out;
}
template <Encodable T, class P>
Result<T> from_tree(const BasicValue<P>& node) {
  T out{};
  std::string error;
  if (!Codec<T>::read(node, out, error)) return fail(std::move(error));
  return out;
}
// A caller done with its value may hand it over; the result is the same.
template <Encodable T>
Result<T> from_value(const Value& v) {
  return from_tree<T>(v);
}
template <Encodable T>
Result<T> from_value(Value&& v) {
  return from_tree<T>(std::as_const(v));
}
template <Encodable T>
Result<T> from_content(const Content& c) {
  return from_tree<T>(c);
}

}  // namespace vyr_core::json

#include "json/codec_containers.h"
#include "json/codec_scalars.h"
