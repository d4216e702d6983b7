#pragma once
// Reading one JSON text as a codec type on each of the three reading paths, for tables of
// cases. Each gives the record's compact text when it reads (so a table can state exactly
// what was read, defaults included) or the error's rendered text.

#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/codec.h"
#include "json/read.h"

namespace vyr_core::testing {

template <class T, class R>
std::string written_or_error(const R& r) {
  if (!r) return r.error().render();
  std::string out;
  json::write(*r, out);
  return out;
}

// Straight from the text (errors with their position).
template <class T>
std::string read_via_text(std::string_view text) {
  return written_or_error<T>(json::from_text<T>(text));
}
// From a JSON value parsed from the text; "parse: <error>" when the text is not JSON.
template <class T>
std::string read_via_value(std::string_view text) {
  auto v = json::parse_json(text);
  return v ? written_or_error<T>(json::from_value<T>(*v)) : "parse: " + v.error().render();
}
// From buffered content parsed from the text.
template <class T>
std::string read_via_content(std::string_view text) {
  auto c = json::parse_json_content(text);
  return c ? written_or_error<T>(json::from_content<T>(*c)) : "parse: " + c.error().render();
}

// One row of a table: the input, then what the text path and the value path give.
struct PathCase {
  std::string_view text;
  std::string text_result;
  std::string value_result;
};

// A row whose paths agree: `result` is the written record or the error, to which the text
// path adds `position` (" at line 1 column C").
inline PathCase on_both_paths(std::string_view text, std::string result,
                              std::string_view position = {}) {
  return {text, result + std::string(position), result};
}

template <class T>
void expect_text_and_value(std::span<const PathCase> cases) {
  for (const PathCase& c : cases) {
    EXPECT_EQ(read_via_text<T>(c.text), c.text_result) << c.text;
    EXPECT_EQ(read_via_value<T>(c.text), c.value_result) << c.text;
  }
}

// The text of a codec type's value form: every object's keys sorted.
template <class T>
std::string sorted_text(const T& v) {
  return json::to_json_text(json::to_value(v));
}

}  // namespace vyr_core::testing
