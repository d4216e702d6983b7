/*
 * Turns a struct into compact text, pretty text or a Value and back, guided by the struct's
 * constexpr field table. The writers fold over the table in declaration order. The readers choose
 * between object and array form, pass members to their own Codec by position and note the fields
 * given in a bit mask; fill_missing then supplies defaults or names the first field that has none.
 * Text errors go through the TextReader with a position, tree errors into a plain string. Members
 * are read in place, so a failed read can leave the struct partly filled.
 */
#pragma once
// The generic record codec (included by record.h; see there for the rules).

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
#include "json/messages.h"

namespace vyr_core::json {
namespace detail {

// The position of `key` among `keys`, or -1 (record.cpp).
int find_key(std::span<const std::string_view> keys, std::string_view key);
// "duplicate field `key`", placed after the key and the white space after it.
bool fail_duplicate(TextReader& r, std::string_view key);
// The too-long array form of a tree: per path, a value or buffered content.
std::string too_long_message(bool content, std::size_t given, std::size_t fields);

// Picks out the member types that have reset(), which fill_one needs to make a field absent.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Decided at compile time: a member type whose Codec has no is_empty counts as not empty, so such
// a field is written even when marked to be left out.
template <class M>
bool member_is_empty(const M& m) {
  if constexpr (requires { Codec<M>::is_empty(m); }) {
    return Codec<M>::is_empty(m);
  } else {
    return false;
  }
}

}  // namespace detail

// Because this is itself a Codec, records nest: a member that is a record goes through the same
// calls as a string or a number.
template <JsonRecord R>
struct Codec<R> {
  static constexpr const auto& kTable = kRecordTable<R>;
  static constexpr std::size_t kSize = std::remove_cvref_t<decltype(kTable)>::kSize;
  using Indices = std::make_index_sequence<kSize>;
  using Fields = decltype(std::remove_cvref_t<decltype(kRecordTable<R>)>::fields);
  template <std::size_t I>
  using FieldAt = std::remove_cvref_t<std::tuple_element_t<I, Fields>>;

  // An index into this array is also the field's place in the table and its bit in the seen mask,
  // so the order must stay that of the table.
  static constexpr auto kKeys =
      std::apply([](const auto&... f) { return std::array<std::string_view, kSize>{f.key...}; },
                 kTable.fields);

  static std::string expectation() { return record_expectation(kTable.name, kTable.variant); }

  static void write(const R& r, std::string& out) {
    out += '{';
    bool first = true;
    write_members(r, out, first);
    out += '}';
  }

  // The members alone, each after a comma unless it is the first: for writers that put
  // members of their own before them (tagged messages).
  static void write_members(const R& r, std::string& out, bool& first) {
    std::apply([&](const auto&... f) { (write_member(f, r, out, first), ...); }, kTable.fields);
  }

  static void write_pretty(const R& r, PrettyWriter& w) {
    bool first = true;
    std::apply([&](const auto&... f) { (pretty_member(f, r, w, first), ...); }, kTable.fields);
    // Still true only if no member was written, and then no opening brace was either, so both
    // braces are written here.
    if (first) {
      w.out += "{}";
    } else {
      pretty_json_end_object(w);
    }
  }

  static Value to_value(const R& r) {
    Value::Object members;
    members.reserve(kSize);
    // Both arms of the conditional are void, which lets it stand in a comma fold; an omitted field
    // adds no entry at all rather than a null.
    std::apply(
        [&](const auto&... f) {
          (void)((f.omit_empty && detail::member_is_empty(r.*f.member)
                      ? void()
                      : void(
                            members.emplace_back(std::string(f.key), json::to_value(r.*f.member)))),
                 ...);
        },
        kTable.fields);
    return Value::object(std::move(members));
  }

  // peek leaves the opening bracket unread; read_object and read_array consume it themselves,
  // after enter.
  static bool read(TextReader& r, R& out) {
    int c = r.peek();
    if (c == '{') return read_object(r, out);
    if (c == '[') return read_array(r, out);
    return r.fail_invalid_type(expectation());
  }

  template <class P>
  static bool read(const BasicValue<P>& n, R& out, std::string& error) {
    if (n.is_object()) return read_tree_object(n, out, error);
    if (n.is_array()) return read_tree_array(n, out, error);
    error = invalid_type_message(found_value(n), expectation());
    return false;
  }

 private:
  template <class F>
  static void write_member(const F& f, const R& r, std::string& out, bool& first) {
    const auto& m = r.*f.member;
    // Returns before touching first: if the first field is left out, the next one must still be
    // written without a comma.
    if (f.omit_empty && detail::member_is_empty(m)) return;
    if (!first) out += ',';
    first = false;
    write_json_string(f.key, out);
    out += ':';
    Codec<typename F::Member>::write(m, out);
  }

  template <class F>
  static void pretty_member(const F& f, const R& r, PrettyWriter& w, bool& first) {
    const auto& m = r.*f.member;
    if (f.omit_empty && detail::member_is_empty(m)) return;
    // The opening brace waits for the first member that is really written; write_pretty relies on
    // this for the empty record.
    if (first) pretty_json_begin_object(w);
    pretty_json_key(w, f.key, first);
    first = false;
    Codec<typename F::Member>::write_pretty(m, w);
  }

  // Gives every field not in `seen` its default or absence; returns the position of the
  // first field that has neither (in the array form an optional field without a declared
  // default has neither), or -1.
  static int fill_missing(std::uint64_t seen, R& out, bool array_form) {
    // Expands to one fill_one call per field. The comma fold runs from left to right, so the
    // position kept is the lowest one.
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      int missing = -1;
      (fill_one<I>(seen, out, array_form, missing), ...);
      return missing;
    }
    (Indices{});
  }
  template <std::size_t I>
  static void fill_one(std::uint64_t seen, R& out, bool array_form, int& missing) {
    // Does nothing once a missing field is known or when the field was given. With seen 0b101,
    // field 1 shifts to 0b10, whose low bit is 0, so it is filled.
    if (missing >= 0 || ((seen >> I) & 1)) return;
    constexpr const auto& f = std::get<I>(kTable.fields);
    using M = typename FieldAt<I>::Member;
    // Tested before the optional case, so an optional field with a declared default gets that
    // value, not absence.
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

  static bool read_object(TextReader& r, R& out) {
    if (!r.enter()) return false;
    r.advance();
    // One bit per field, which limits a record to 64 fields.
    std::uint64_t seen = 0;
    bool first = true;
    for (;;) {
      std::string_view key;
      Step s = r.next_key(first, key);
      if (s == Step::kFail) return false;
      if (s == Step::kEnd) break;
      int i = detail::find_key(kKeys, key);
      if (i < 0) {
        // An unknown key leaves no trace in seen, so it may be repeated without an error.
        if (!r.colon() || !r.skip_value()) return false;
        continue;
      }
      // Checked before the colon is read, so the error lies at the second key and its value is
      // never looked at.
      if ((seen >> i) & 1) return detail::fail_duplicate(r, key);
      seen |= std::uint64_t{1} << i;
      if (!r.colon()) return false;
      // Turns the run-time position into a compile-time index. The trailing true ends the fold at
      // the matching field even when its read failed; result carries the outcome.
      bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
        bool result = false;
        (void)((static_cast<std::size_t>(i) == I && (result = read_text_at<I>(r, out), true)) ||
               ...);
        return result;
      }
      (Indices{});
      if (!ok) return false;
    }
    r.leave();
    int missing = fill_missing(seen, out, false);
    if (missing >= 0) return r.fail_here(missing_field_message(kKeys[missing]));
    return true;
  }

  static bool read_array(TextReader& r, R& out) {
    if (!r.enter()) return false;
    r.advance();
    bool first = true;
    bool ok = true;
    // Stays at kSize when the array has an element for each field; otherwise it becomes the index
    // at which the array ended.
    std::size_t given = kSize;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
        Step s = r.next_element(first);
        if (s == Step::kItem && read_text_at<K>(r, out)) return true;
        if (s == Step::kEnd) {
          given = K;
        } else {
          // Reached when the reader fails between elements or a member's own read fails; in both
          // cases the fold stops here.
          ok = false;
        }
        return false;
      };
      (void)(one(std::integral_constant<std::size_t, I>{}) && ...);
    }
    (Indices{});
    if (!ok) return false;
    // A short array has already had its closing bracket consumed by next_element; only a full one
    // still needs it, and anything else found there is an error.
    if (given == kSize && !r.close_array()) return false;
    r.leave();
    if (given == kSize) return true;
    // Marks the leading elements as seen: with given 2, (1 << 2) - 1 is 0b11, so filling starts at
    // field 2. Here given is below kSize, which keeps the shift in range for up to 64 fields.
    int missing = fill_missing((std::uint64_t{1} << given) - 1, out, true);
    if (missing < 0) return true;
    // The length reported is the position of the field without a default, not the number of
    // elements given.
    return r.fail_here(
        invalid_length_message(static_cast<std::size_t>(missing),
                               record_length_expectation(kTable.name, kTable.variant, kSize)));
  }

  template <class P>
  static bool read_tree_object(const BasicValue<P>& n, R& out, std::string& error) {
    std::uint64_t seen = 0;
    for (const auto& [key, value] : n.members()) {
      int i = detail::find_key(kKeys, key);
      if (i < 0) continue;
      // Can only happen in a tree that keeps repeated keys; a parsed Value holds just the last
      // one.
      if ((seen >> i) & 1) {
        error = duplicate_field_message(key);
        return false;
      }
      seen |= std::uint64_t{1} << i;
      bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
        bool result = false;
        (void)((static_cast<std::size_t>(i) == I &&
                (result = read_tree_at<I>(value, out, error), true)) ||
               ...);
        return result;
      }
      (Indices{});
      if (!ok) return false;
    }
    int missing = fill_missing(seen, out, false);
    if (missing < 0) return true;
    error = missing_field_message(kKeys[missing]);
    return false;
  }

  template <class P>
  static bool read_tree_array(const BasicValue<P>& n, R& out, std::string& error) {
    const auto& items = n.as_array();
    std::size_t given = items.size() < kSize ? items.size() : kSize;
    bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return ((I >= given || read_tree_at<I>(items[I], out, error)) && ...);
    }
    (Indices{});
    if (!ok) return false;
    if (given < kSize) {
      int missing = fill_missing((std::uint64_t{1} << given) - 1, out, true);
      if (missing < 0) return true;
      error = invalid_length_message(static_cast<std::size_t>(missing),
                                     record_length_expectation(kTable.name, kTable.variant, kSize));
      return false;
    }
    // Checked after the elements are read, so a bad element among the first kSize is reported
    // before the excess length.
    if (items.size() > kSize) {
      error = detail::too_long_message(P::kKeepsRepeats, items.size(), kSize);
      return false;
    }
    return true;
  }
};

}  // namespace vyr_core::json
