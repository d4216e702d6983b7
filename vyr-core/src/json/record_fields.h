#pragma once
// What every record reader and writer needs of a record's table (included by record.h).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "json/codec.h"
#include "json/error_texts.h"
#include "json/record_table.h"

namespace vyr_core::json::detail {

// The position of `key` among `keys`, or -1 (record.cpp).
int find_key(std::span<const std::string_view> keys, std::string_view key);
// "duplicate field `key`", placed after the key and the white space after it.
bool fail_duplicate(TextReader& r, std::string_view key);
// The too-long array form of a tree: per path, a value or buffered content.
std::string too_long_message(bool content, std::size_t given, std::size_t fields);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class M>
bool member_is_empty(const M& m) {
  if constexpr (requires { Codec<M>::is_empty(m); }) {
    return Codec<M>::is_empty(m);
  } else {
    return false;
  }
}

// A record's table seen by position: its fields, their keys, defaults and member readers.
template <JsonRecord R>
struct RecordFields {
  static constexpr const auto& kTable = kRecordTable<R>;
  static constexpr std::size_t kSize = std::remove_cvref_t<decltype(kTable)>::kSize;
  using Indices = std::make_index_sequence<kSize>;
  using Fields = decltype(std::remove_cvref_t<decltype(kRecordTable<R>)>::fields);
  template <std::size_t I>
  using FieldAt = std::remove_cvref_t<std::tuple_element_t<I, Fields>>;

  static constexpr auto kKeys =
      std::apply([](const auto&... f) { return std::array<std::string_view, kSize>{f.key...}; },
                 kTable.fields);

  static std::string expectation() { return record_expectation(kTable.name, kTable.variant); }

  // Gives every field not in `seen` its default or absence; returns the position of the
  // first field that has neither (in the array form an optional field without a declared
  // default has neither), or -1.
  static int fill_missing(std::uint64_t seen, R& out, bool array_form) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      int missing = -1;
      (fill_one<I>(seen, out, array_form, missing), ...);
      return missing;
    }
    (Indices{});
  }
  template <std::size_t I>
  static void fill_one(std::uint64_t seen, R& out, bool array_form, int& missing) {
    if (missing >= 0 || ((seen >> I) & 1)) return;
    constexpr const auto& f = std::get<I>(kTable.fields);
    using M = typename FieldAt<I>::Member;
    if constexpr (FieldAt<I>::kHasDefault) {
      f.set_default(out);
    } else if constexpr (f.presence == Presence::kOptional && detail::IsOptional<M>::value) {
      if (array_form) {
        missing = static_cast<int>(I);
      } else {
        (out.*f.member).reset();
      }
    } else {
      missing = static_cast<int>(I);
    }
  }

  template <std::size_t I>
  static bool read_text_at(TextReader& r, R& out) {
    return Codec<typename FieldAt<I>::Member>::read(r, out.*std::get<I>(kTable.fields).member);
  }
  template <std::size_t I, class P>
  static bool read_tree_at(const BasicValue<P>& n, R& out, std::string& error) {
    return Codec<typename FieldAt<I>::Member>::read(n, out.*std::get<I>(kTable.fields).member,
                                                    error);
  }
};

}  // namespace vyr_core::json::detail
