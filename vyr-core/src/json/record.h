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

#include <string>

#include "json/codec.h"
#include "json/record_read.h"
#include "json/record_table.h"
#include "json/record_tree.h"
#include "json/record_write.h"

namespace vyr_core::json {

template <JsonRecord R>
struct Codec<R> {
  static void write(const R& r, std::string& out) { detail::RecordWriter<R>::write(r, out); }
  static void write_pretty(const R& r, PrettyWriter& w) {
    detail::RecordWriter<R>::write_pretty(r, w);
  }
  static Value to_value(const R& r) { return detail::RecordWriter<R>::to_value(r); }
  static bool read(TextReader& r, R& out) { return detail::RecordTextReader<R>::read(r, out); }
  template <class P>
  static bool read(const BasicValue<P>& n, R& out, std::string& error) {
    return detail::RecordTreeReader<R>::read(n, out, error);
  }
};

// The keys of a record's fields, in declaration order.
template <JsonRecord R>
constexpr const auto& record_keys() {
  return detail::RecordFields<R>::kKeys;
}

}  // namespace vyr_core::json
