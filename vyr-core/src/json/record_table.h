#pragma once
// The field table of a record: its fields with keys, member pointers, presence and
// defaults (see record.h for how a record declares one and what it gives).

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
