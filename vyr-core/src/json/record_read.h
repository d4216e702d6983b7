/*
 * Reads a record from JSON text in one pass, without building a tree first. read looks at the
 * first character and hands over to the object or array reader; both count a nesting level with
 * enter and leave, read members through RecordFields and finish with fill_missing. Failures are
 * recorded in the TextReader at its current position, so the order of the steps decides the column
 * reported.
 */
#pragma once
// The record reader of JSON text: read straight from the bytes (included by record.h).

#include <cstdint>
#include <string_view>

#include "json/record_fields.h"

namespace vyr_core::json::detail {

template <JsonRecord R>
struct RecordTextReader {
  using F = RecordFields<R>;

  static bool read(TextReader& r, R& out) {
    int c = r.peek();
    if (c == '{') return read_object(r, out);
    if (c == '[') return read_array(r, out);
    return r.fail_invalid_type(F::expectation());
  }

 private:
  static bool read_object(TextReader& r, R& out) {
    if (!r.enter()) return false;
    r.advance();
    std::uint64_t seen = 0;
    bool first = true;
    for (;;) {
      std::string_view key;
      Step s = r.next_key(first, key);
      if (s == Step::kFail) return false;
      if (s == Step::kEnd) break;
      int i = find_key(F::kKeys, key);
      if (i < 0) {
        if (!r.colon() || !r.skip_value()) return false;
        continue;
      }
      // key may point into the reader's scratch space, so it is used here before any further
      // reading.
      if ((seen >> i) & 1) return fail_duplicate(r, key);
      seen |= std::uint64_t{1} << i;
      if (!r.colon()) return false;
      bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
        bool result = false;
        (void)((static_cast<std::size_t>(i) == I &&
                (result = F::template read_text_at<I>(r, out), true)) ||
               ...);
        return result;
      }
      (typename F::Indices{});
      if (!ok) return false;
    }
    r.leave();
    // Runs after the closing brace is consumed, so a missing field is reported at the end of the
    // object.
    int missing = F::fill_missing(seen, out, false);
    if (missing >= 0) return r.fail_here(missing_field_message(F::kKeys[missing]));
    return true;
  }

  static bool read_array(TextReader& r, R& out) {
    if (!r.enter()) return false;
    r.advance();
    bool first = true;
    bool ok = true;
    std::size_t given = F::kSize;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      // Returns true only when element K was read; the && fold then goes on to K + 1 and otherwise
      // stops.
      auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
        Step s = r.next_element(first);
        if (s == Step::kItem && F::template read_text_at<K>(r, out)) return true;
        if (s == Step::kEnd) {
          given = K;
        } else {
          ok = false;
        }
        return false;
      };
      (void)(one(std::integral_constant<std::size_t, I>{}) && ...);
    }
    (typename F::Indices{});
    if (!ok) return false;
    if (given == F::kSize && !r.close_array()) return false;
    r.leave();
    if (given == F::kSize) return true;
    // With 3 elements given the mask is 0b111, and filling starts at field 3.
    int missing = F::fill_missing((std::uint64_t{1} << given) - 1, out, true);
    if (missing < 0) return true;
    return r.fail_here(invalid_length_message(
        static_cast<std::size_t>(missing),
        record_length_expectation(F::kTable.name, F::kTable.variant, F::kSize)));
  }
};

}  // namespace vyr_core::json::detail
