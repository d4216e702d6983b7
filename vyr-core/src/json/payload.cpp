#include "json/payload.h"

#include <cassert>
#include <utility>

namespace vyr_core::json {
namespace {

Value parse_canonical(const std::string& text) {
  auto v = parse_json(text);
  assert(v);  // the text was checked when kept
  return v ? std::move(*v) : Value();
}

// The end of the member value that starts at `i` in a canonical object's text: the offset
// of the "," or "}" after it.
std::size_t skip_canonical(std::string_view t, std::size_t i) {
  int depth = 0;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c == '"') {
      for (++i; i < t.size() && t[i] != '"'; ++i) {
        if (t[i] == '\\') ++i;
      }
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return i;
      --depth;
    } else if (c == ',' && depth == 0) {
      return i;
    }
  }
  return i;
}

}  // namespace

Payload::Payload(const Payload& other)
    : value_(other.value_), text_(other.text_), has_text_(other.has_text_) {}

Payload::Payload(Payload&& other) noexcept
    : value_(std::move(other.value_)),
      text_(std::move(other.text_)),
      has_text_(std::exchange(other.has_text_, false)),
      built_(other.built_.exchange(nullptr)) {}

Payload& Payload::operator=(const Payload& other) {
  if (this != &other) {
    drop_built();
    value_ = other.value_;
    text_ = other.text_;
    has_text_ = other.has_text_;
  }
  return *this;
}

Payload& Payload::operator=(Payload&& other) noexcept {
  if (this != &other) {
    drop_built();
    value_ = std::move(other.value_);
    text_ = std::move(other.text_);
    has_text_ = std::exchange(other.has_text_, false);
    built_.store(other.built_.exchange(nullptr));
  }
  return *this;
}

Payload::~Payload() { drop_built(); }

void Payload::drop_built() noexcept { delete built_.exchange(nullptr); }

void Payload::assign_canonical_text(std::string_view text) {
  drop_built();
  value_ = Value();
  text_.assign(text);
  has_text_ = true;
}

const Value& Payload::value() const {
  if (!has_text_) return value_;
  if (const Value* v = built_.load(std::memory_order_acquire)) return *v;
  auto* fresh = new Value(parse_canonical(text_));
  Value* expected = nullptr;
  if (built_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *expected;
}

Value& Payload::mutable_value() {
  if (has_text_) {
    if (Value* v = built_.exchange(nullptr)) {
      value_ = std::move(*v);
      delete v;
    } else {
      value_ = parse_canonical(text_);
    }
    text_.clear();
    has_text_ = false;
  }
  return value_;
}

bool Payload::has_member(std::string_view key) const {
  if (has_text_) return find_member_text(text_, key).has_value();
  return value_.find(key) != nullptr;
}

bool Payload::member_is_true(std::string_view key) const {
  if (has_text_) return find_member_text(text_, key) == "true";
  const Value* v = value_.find(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

void Payload::write(std::string& out) const {
  if (has_text_) {
    out += text_;
  } else {
    write_json(value_, out);
  }
}

bool operator==(const Payload& a, const Payload& b) {
  // A value has one canonical text, so kept texts compare as their values do.
  if (a.has_text_ && b.has_text_) return a.text_ == b.text_;
  return a.value() == b.value();
}

std::optional<std::string_view> find_member_text(std::string_view object_text,
                                                 std::string_view key) {
  std::string_view t = object_text;
  if (t.size() < 2 || t[0] != '{' || t[1] == '}') return std::nullopt;
  // A member's key stands in the text as "<key>": (a quote inside a string is escaped),
  // so a text without that lacks the member at any depth; most lookups are of an absent
  // key, found so without walking the members before it.
  bool quoted = false;
  for (std::size_t at = t.find(key); at != t.npos && !quoted; at = t.find(key, at + 1)) {
    const std::size_t end = at + key.size();
    quoted = at > 0 && t[at - 1] == '"' && end + 1 < t.size() && t[end] == '"' && t[end + 1] == ':';
  }
  if (!quoted) return std::nullopt;
  for (std::size_t i = 1;;) {
    // Canonical keys hold no escapes and come in ascending order.
    std::size_t key_end = t.find('"', i + 1);
    std::string_view k = t.substr(i + 1, key_end - i - 1);
    if (k > key) return std::nullopt;
    std::size_t from = key_end + 2;  // past the quote and the colon
    std::size_t to = skip_canonical(t, from);
    if (k == key) return t.substr(from, to - from);
    if (to >= t.size() || t[to] != ',') return std::nullopt;
    i = to + 1;
  }
}

bool Codec<Payload>::read(TextReader& r, Payload& out) {
  std::string_view text;
  if (r.read_canonical(text)) {
    out.assign_canonical_text(text);
    return true;
  }
  Value v;
  if (!r.read_value(v)) return false;
  out = Payload(std::move(v));
  return true;
}

}  // namespace vyr_core::json
