#pragma once
// Records: structs whose JSON forms come from one field table.
//
// A record declares, beside its struct, a constexpr `json_record` table found by ADL:
//
//   struct ChecklistItem { std::string id; std::string text; bool checked = false; };
//   constexpr auto json_record(json::Tag<ChecklistItem>) {
//     return json::record<ChecklistItem>("ChecklistItem",
//                                        json::required("id", &ChecklistItem::id),
//                                        json::required("text", &ChecklistItem::text),
//                                        json::defaulted("checked", &ChecklistItem::checked));
//   }
//
// and then is a codec type (codec.h): json::write, write_pretty, to_value, from_text,
// from_value and from_content work on it, and it can be a field of other records.
//
// Presence of a field, decided at reading:
//   required(key, &R::m)          a missing key fails with "missing field `key`"
//   defaulted(key, &R::m[, d])    a missing key reads as d (or as m's value-initialised
//                                 state: "", false, 0, empty list, first enum name)
//   optional(key, &R::m[, d])     m is std::optional<T>: null is absent; a missing key is
//                                 absent (or d, when given)
// A null is accepted only by an optional field. In the array form element i is field i;
// a missing trailing element takes the field's declared default, and the first field
// without one fails with "invalid length i, expected struct R with N elements" (so an
// optional field without a declared default is required there).
//
// Writing lists every field in declaration order, an absent optional value as null; a
// field marked `.omit_when_empty()` is left out when empty (an absent optional, an empty
// text or list). Built as a value, the keys come out sorted.
//
// Reading (all paths): an object in the object form, an array in the array form, any other
// kind fails with "invalid type: <found>, expected struct R". Keys match exactly; unknown
// keys are skipped (from text: checked for well-formedness only); a known key given twice
// fails with "duplicate field `key`"; the first missing required field in declaration order
// fails. Too long an array form fails, from text with "trailing characters" (or "trailing
// comma"), from a value with "invalid length n, expected fewer elements in array", from
// content with "invalid length n, expected N elements in sequence".
//
// A variant of a tagged message declares its table with `variant_record` and the name
// "Message::Variant": its expectation reads "struct variant Message::Variant".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "json/codec.h"

namespace vyr_core::json {

enum class Presence : std::uint8_t { kRequired, kDefaulted, kOptional };

struct NoDefault {};  // required, or optional without a declared default
struct ValueInit {};  // the member's value-initialised state

template <class R, class M, class D>
struct Field {
  using Member = M;
  static constexpr bool kHasDefault = !std::is_same_v<D, NoDefault>;

  std::string_view key;
  M R::*member;
  Presence presence;
  D fallback{};
  bool omit_empty = false;

  // Leaves the key out of every written form when the value is empty.
  constexpr Field omit_when_empty() const {
    Field f = *this;
    f.omit_empty = true;
    return f;
  }
  void set_default(R& r) const {
    if constexpr (std::is_same_v<D, ValueInit>) {
      r.*member = M{};
    } else if constexpr (kHasDefault) {
      r.*member = M(fallback);
    }
  }
};

template <class R, class M>
constexpr Field<R, M, NoDefault> required(std::string_view key, M R::*m) {
  return {key, m, Presence::kRequired};
}
template <class R, class M>
constexpr Field<R, M, ValueInit> defaulted(std::string_view key, M R::*m) {
  return {key, m, Presence::kDefaulted};
}
template <class R, class M, class D>
constexpr Field<R, M, D> defaulted(std::string_view key, M R::*m, D d) {
  return {key, m, Presence::kDefaulted, d};
}
template <class R, class T>
constexpr Field<R, std::optional<T>, NoDefault> optional(std::string_view key,
                                                         std::optional<T> R::*m) {
  return {key, m, Presence::kOptional};
}
template <class R, class T, class D>
constexpr Field<R, std::optional<T>, D> optional(std::string_view key, std::optional<T> R::*m,
                                                 D d) {
  return {key, m, Presence::kOptional, d};
}

template <class R, class... Fs>
struct RecordTable {
  std::string_view name;
  bool variant;
  std::tuple<Fs...> fields;
  static constexpr std::size_t kSize = sizeof...(Fs);
  static_assert(sizeof...(Fs) <= 64, "a record has at most 64 fields");
};

template <class R, class... Fs>
constexpr RecordTable<R, Fs...> record(std::string_view name, Fs... fields) {
  return {name, false, {fields...}};
}
template <class R, class... Fs>
constexpr RecordTable<R, Fs...> variant_record(std::string_view name, Fs... fields) {
  return {name, true, {fields...}};
}

template <class R>
concept JsonRecord = std::is_class_v<R> && requires {
  json_record(Tag<R>{});
};

template <JsonRecord R>
inline constexpr auto kRecordTable = json_record(Tag<R>{});

}  // namespace vyr_core::json

#include "json/record_impl.h"
