#pragma once
// A free JSON value that keeps the text it was read from when that text is exactly what
// the compact writer writes from the value: no white space, object keys strictly ascending
// at every depth, the writer's escapes and number forms. Such a payload is written by
// copying its text and becomes a value only when a caller asks for one; any other payload
// is held as a value, so what is written from a payload never depends on how it was held.
//
// `value()` builds the value of a kept text on first use and keeps it; concurrent calls on
// one payload are safe (the first built value wins). Every change goes through
// `mutable_value()`, which drops the text first. Two payloads are equal when their values
// are.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "json/codec.h"
#include "json/value.h"

namespace vyr_core::json {

class Payload {
 public:
  Payload() = default;  // null
  Payload(Value v) : value_(std::move(v)) {}
  Payload(const Payload& other);
  Payload(Payload&& other) noexcept;
  Payload& operator=(const Payload& other);
  Payload& operator=(Payload&& other) noexcept;
  ~Payload();

  // Keeps `text`, which must be a value's exact compact text (TextReader::read_canonical
  // found it so); reuses this payload's text buffer.
  void assign_canonical_text(std::string_view text);

  // The kept text; none when the payload is held as a value.
  const std::string* text() const { return has_text_ ? &text_ : nullptr; }
  // The value, built from the kept text on first use.
  const Value& value() const;
  operator const Value&() const { return value(); }
  // The value for a change: the text is dropped.
  Value& mutable_value();

  bool is_object() const { return has_text_ ? text_.front() == '{' : value_.is_object(); }
  const Value* find(std::string_view key) const { return value().find(key); }
  // Whether the payload is an object with the key; whether that member is true. Neither
  // builds the value of a kept text.
  bool has_member(std::string_view key) const;
  bool member_is_true(std::string_view key) const;
  Value& put(std::string_view key, Value v) { return mutable_value().put(key, std::move(v)); }

  // The compact text.
  void write(std::string& out) const;

  friend bool operator==(const Payload& a, const Payload& b);
  friend bool operator==(const Payload& a, const Value& b) { return a.value() == b; }

 private:
  void drop_built() noexcept;

  Value value_;       // when held as a value
  std::string text_;  // when kept as text
  bool has_text_ = false;
  mutable std::atomic<Value*> built_{nullptr};  // the value of text_, once built
};

// The text of the member `key` of an object kept as canonical text (a payload's text()):
// none when the object has no such key.
std::optional<std::string_view> find_member_text(std::string_view object_text,
                                                 std::string_view key);

// The payload read as T: by the text reader from a kept text, else by the tree reader from
// the value. Both take and refuse the same payloads; an error from text carries its
// position.
template <Encodable T>
Result<T> from_payload(const Payload& p) {
  if (const std::string* text = p.text()) return from_text<T>(*text);
  return from_value<T>(p.value());
}

template <>
struct Codec<Payload> {
  static void write(const Payload& v, std::string& out) { v.write(out); }
  static void write_pretty(const Payload& v, PrettyWriter& w) { write_json_pretty(v.value(), w); }
  static Value to_value(const Payload& v) { return v.value(); }
  // The text is kept when it is canonical; otherwise the value is read as Codec<Value>
  // reads it, with the same errors.
  static bool read(TextReader& r, Payload& out);
  template <class P>
  static bool read(const BasicValue<P>& n, Payload& out, std::string&) {
    Value v;
    detail::read_tree_value(n, v);
    out = Payload(std::move(v));
    return true;
  }
};

}  // namespace vyr_core::json
