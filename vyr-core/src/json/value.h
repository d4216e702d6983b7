#pragma once
// The JSON tree types.
//
// `Value` is the JSON value of the system: null, a boolean, a number, a string, an array or
// an object. A number keeps its kind: a non-negative integer is held as u64, a negative one
// as i64, a number with a fraction or an exponent (or an integer outside both 64-bit ranges)
// as a double. An object holds each key once, its keys in ascending byte order; it does not
// remember the order in which keys were put or read, so every object written from a value
// comes out with sorted keys at every depth. Putting a present key replaces its value.
//
// `Content` is buffered content: the same tree, except that an object keeps every member in
// the order and number in which it stood (a repeated key is seen twice). Tagged messages are
// read through it, so that a record reader can still refuse a repeated field.
//
// Both are plain values: a copy is deep and shares nothing.

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vyr_core::json {

enum class Kind : std::uint8_t { kNull, kBool, kU64, kI64, kDouble, kString, kArray, kObject };

// The object policy of a tree: sorted unique keys (Value) or arrival order (Content).
struct SortedKeys {
  static constexpr bool kKeepsRepeats = false;
};
struct ArrivalOrder {
  static constexpr bool kKeepsRepeats = true;
};

template <class Policy>
class BasicValue {
 public:
  using Array = std::vector<BasicValue>;
  using Member = std::pair<std::string, BasicValue>;
  using Object = std::vector<Member>;
  static constexpr bool kKeepsRepeats = Policy::kKeepsRepeats;

  BasicValue() = default;  // null
  BasicValue(std::nullptr_t) {}
  BasicValue(bool b) : data_(b) {}
  // Integers: a non-negative value becomes u64, a negative one i64.
  template <std::integral T>
  requires(!std::same_as<T, bool>) BasicValue(T n) {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) {
        data_ = static_cast<std::int64_t>(n);
        return;
      }
    }
    data_ = static_cast<std::uint64_t>(n);
  }
  BasicValue(double d) : data_(d) {}
  BasicValue(std::string s) : data_(std::move(s)) {}
  BasicValue(std::string_view s) : data_(std::string(s)) {}
  BasicValue(const char* s) : data_(std::string(s)) {}
  BasicValue(Array a) : data_(std::move(a)) {}

  // An empty object.
  static BasicValue object() {
    BasicValue v;
    v.data_ = Object{};
    return v;
  }
  // An object of these members. For a Value they are sorted and, of repeated keys, the
  // last one is kept; for Content they stay as given.
  static BasicValue object(Object members);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const { return kind() >= Kind::kU64 && kind() <= Kind::kDouble; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Accessors; calling one of the wrong kind is a bug (asserted by std::get).
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(data_); }
  double as_double() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& members() const { return std::get<Object>(data_); }

  // Object lookup: the member's value, or nullptr when absent or not an object. For
  // Content, the first member of that key. The mutable form lets an owner take a member's
  // value over instead of copying it.
  const BasicValue* find(std::string_view key) const;
  BasicValue* find(std::string_view key) {
    return const_cast<BasicValue*>(std::as_const(*this).find(key));
  }

  // Puts a member into an object value, replacing the value of a present key; keeps the
  // keys sorted. A null value becomes an empty object first. Only for Value.
  BasicValue& put(std::string_view key, BasicValue v) requires(!Policy::kKeepsRepeats);

  // Appends an element to an array value.
  void push_back(BasicValue v) { as_array().push_back(std::move(v)); }

  friend bool operator==(const BasicValue&, const BasicValue&) = default;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      data_;
};

using Value = BasicValue<SortedKeys>;
using Content = BasicValue<ArrivalOrder>;

extern template class BasicValue<SortedKeys>;
extern template class BasicValue<ArrivalOrder>;

// Buffered content turned into a value: only now do its objects keep one value per key
// (the later one) and sort their keys.
Value content_to_value(const Content& c);

}  // namespace vyr_core::json
