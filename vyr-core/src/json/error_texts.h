#pragma once
// The texts of the reading errors that name a field, a found value or an expectation.
// Found values render as "null", "boolean `true`", "integer `-5`", "floating point `1.5`",
// "string \"a\\\"b\"" (quote, backslash and control characters escaped), "sequence" for
// an array and "map" for an object.

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "json/read.h"
#include "json/value.h"

namespace vyr_core::json {

std::string found_null();
std::string found_bool(bool b);
std::string found_number(const Number& n);
std::string found_string(std::string_view s);
std::string found_value(const Value& v);
std::string found_value(const Content& c);

// "invalid type: <found>, expected <expected>"
std::string invalid_type_message(std::string_view found, std::string_view expected);
// "invalid value: <found>, expected <expected>"
std::string invalid_value_message(std::string_view found, std::string_view expected);
// "invalid length <n>, expected <expected>"
std::string invalid_length_message(std::size_t n, std::string_view expected);
// "missing field `k`", "duplicate field `k`"
std::string missing_field_message(std::string_view key);
std::string duplicate_field_message(std::string_view key);
// "unknown variant `x`, expected one of `A`, `B`, `C`" ("`A` or `B`" for two, "`A`" for one)
std::string unknown_variant_message(std::string_view given,
                                    std::span<const std::string_view> names);

// Record expectations: "struct R" or, for a variant of a tagged message, "struct variant
// M::V"; the array form adds " with N elements" (" with 1 element").
std::string record_expectation(std::string_view name, bool variant);
std::string record_length_expectation(std::string_view name, bool variant, std::size_t fields);
// "N elements in sequence" ("1 element in sequence").
std::string sequence_length_expectation(std::size_t fields);

// The message with the text of every found string left out: `string "..."` becomes
// `a string`. For errors about files that hold secrets, whose strings must not reach a log.
std::string redact_found_strings(std::string_view message);

// The integer rules: checks that the number is an integer within T's width, whose name
// ("u16", "i64", ...) is `width`. On failure `error` gets the invalid-value or invalid-type
// text.
bool integer_from_number(const Number& n, std::int64_t min, std::uint64_t max,
                         std::string_view width, std::string& error);

}  // namespace vyr_core::json
