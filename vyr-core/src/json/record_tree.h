/*
 * Fills a record from an already parsed tree, matching an object by key and an array by position.
 * Both paths read members through read_tree_at and then pass a bit mask of the fields given to
 * fill_missing, whose negative result means that nothing is lacking and whose other results index
 * the field to report. On failure the text is in error and out may be partly filled.
 */
#pragma once
// The record reader of trees: a Value or buffered Content (included by record.h).

#include <cstdint>
#include <string>

#include "json/record_fields.h"

namespace vyr_core::json::detail {

template <JsonRecord R>
struct RecordTreeReader {
  using F = RecordFields<R>;

  template <class P>
  static bool read(const BasicValue<P>& n, R& out, std::string& error) {
    if (n.is_object()) return read_tree_object(n, out, error);
    if (n.is_array()) return read_tree_array(n, out, error);
    error = invalid_type_message(found_value(n), F::expectation());
    return false;
  }

 private:
  template <class P>
  static bool read_tree_object(const BasicValue<P>& n, R& out, std::string& error) {
    std::uint64_t seen = 0;
    for (const auto& [key, value] : n.members()) {
      int i = find_key(F::kKeys, key);
      // Unknown keys are skipped before the duplicate check, so they may repeat freely.
      if (i < 0) continue;
      if ((seen >> i) & 1) {
        error = duplicate_field_message(key);
        return false;
      }
      seen |= std::uint64_t{1} << i;
      // Turns the runtime index into a template argument. The trailing true ends the fold at the
      // match even when the read fails; result carries the outcome.
      bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
        bool result = false;
        (void)((static_cast<std::size_t>(i) == I &&
                (result = F::template read_tree_at<I>(value, out, error), true)) ||
               ...);
        return result;
      }
      (typename F::Indices{});
      if (!ok) return false;
    }
    int missing = F::fill_missing(seen, out, false);
    if (missing < 0) return true;
    error = missing_field_message(F::kKeys[missing]);
    return false;
  }

  template <class P>
  static bool read_tree_array(const BasicValue<P>& n, R& out, std::string& error) {
    const auto& items = n.as_array();
    std::size_t given = items.size() < F::kSize ? items.size() : F::kSize;
    bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
      // The I >= given test comes first and keeps items[I] within bounds.
      return ((I >= given || F::template read_tree_at<I>(items[I], out, error)) && ...);
    }
    (typename F::Indices{});
    if (!ok) return false;
    if (given < F::kSize) {
      // Sets the low bits: two elements give binary 11. given is below kSize, at most 64, so the
      // shift stays under 64.
      int missing = F::fill_missing((std::uint64_t{1} << given) - 1, out, true);
      if (missing < 0) return true;
      error = invalid_length_message(
          static_cast<std::size_t>(missing),
          record_length_expectation(F::kTable.name, F::kTable.variant, F::kSize));
      return false;
    }
    if (items.size() > F::kSize) {
      error = too_long_message(P::kKeepsRepeats, items.size(), F::kSize);
      return false;
    }
    return true;
  }
};

}  // namespace vyr_core::json::detail
