#include "json/read.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "json/error_texts.h"
#include "json/read_internal.h"
#include "json/write.h"

namespace vyr_core::json {
namespace {

constexpr std::array<bool, 256> kWhiteSpace = [] {
  std::array<bool, 256> t{};
  t[' '] = t['\t'] = t['\n'] = t['\r'] = true;
  return t;
}();

// Bytes that a string holds as they are: not a quote, backslash, control or non-ASCII byte.
constexpr std::array<bool, 256> kPlainInString = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  return t;
}();

// Sixteen bytes compared at once (a vector extension that GCC and Clang share).
using Chunk = signed char __attribute__((vector_size(16)));

// The first byte from p on that a string does not hold as it is (see kPlainInString), or
// end. Sixteen bytes at a time while they last, since message texts run long.
const char* skip_plain_in_string(const char* p, const char* end) {
  while (end - p >= 16) {
    Chunk c;
    std::memcpy(&c, p, sizeof c);
    // Signed, so that the bytes of 0x80 and more are below 0x20 too.
    const Chunk stop = (c < 0x20) | (c == '"') | (c == '\\');
#if defined(__SSE2__)
    // One bit per byte, without a branch per half: keys and short texts end in their
    // first chunk.
    using Bytes = char __attribute__((vector_size(16)));
    const auto mask =
        static_cast<unsigned>(__builtin_ia32_pmovmskb128(reinterpret_cast<Bytes>(stop)));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
#else
    std::uint64_t halves[2];
    std::memcpy(halves, &stop, sizeof halves);
    // The first stopping byte found from its mask: short strings end in their first chunk.
    for (std::uint64_t half : halves) {
      if (half != 0) {
        const int bits = std::endian::native == std::endian::little ? std::countr_zero(half)
                                                                    : std::countl_zero(half);
        return p + bits / 8;
      }
      p += 8;
    }
#endif
  }
  while (p != end && kPlainInString[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

constexpr std::string_view kControlInString =
    "control character (\\u0000-\\u001F) found while parsing a string";

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One multi-byte UTF-8 sequence (strict: no overlong forms, no surrogates, nothing above
// U+10FFFF), its lead byte at p[0] and `left` bytes available. `consumed` counts the bytes
// up to and including the first bad one (or all of them when the text ends early).
struct Utf8Scan {
  enum Outcome : std::uint8_t { kValid, kInvalid, kTruncated } outcome;
  std::size_t consumed;
};

Utf8Scan scan_utf8_sequence(const unsigned char* p, std::size_t left) {
  unsigned char c = p[0];
  int more = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    more = 1;
  } else if (c == 0xE0) {
    more = 2, low = 0xA0;  // no overlong forms
  } else if (c == 0xED) {
    more = 2, high = 0x9F;  // no surrogates
  } else if (c >= 0xE1 && c <= 0xEF) {
    more = 2;
  } else if (c == 0xF0) {
    more = 3, low = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    more = 3;
  } else if (c == 0xF4) {
    more = 3, high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {Utf8Scan::kInvalid, 1};
  }
  for (int i = 1; i <= more; ++i) {
    if (static_cast<std::size_t>(i) >= left) return {Utf8Scan::kTruncated, left};
    unsigned char b = p[i];
    if (b < low || b > high) return {Utf8Scan::kInvalid, static_cast<std::size_t>(i) + 1};
    low = 0x80, high = 0xBF;
  }
  return {Utf8Scan::kValid, static_cast<std::size_t>(more) + 1};
}

void append_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    char b[4] = {
        static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

// Whether a number that from_chars found out of range is too large (rather than too small):
// the decimal power of its first significant digit is positive.
bool magnitude_too_large(std::string_view number) {
  std::size_t i = number[0] == '-' ? 1 : 0;
  std::size_t int_start = i;
  while (i < number.size() && is_digit(number[i])) ++i;
  std::size_t int_end = i;
  std::size_t frac_start = i, frac_end = i;
  if (i < number.size() && number[i] == '.') {
    frac_start = ++i;
    while (i < number.size() && is_digit(number[i])) ++i;
    frac_end = i;
  }
  long long exponent = 0;
  if (i < number.size()) {  // e or E
    ++i;
    bool negative = number[i] == '-';
    if (number[i] == '+' || number[i] == '-') ++i;
    for (; i < number.size(); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (number[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  for (std::size_t k = int_start; k < int_end; ++k) {
    if (number[k] != '0') return static_cast<long long>(int_end - k) - 1 + exponent > 0;
  }
  for (std::size_t k = frac_start; k < frac_end; ++k) {
    if (number[k] != '0') return -static_cast<long long>(k - frac_start + 1) + exponent > 0;
  }
  return false;
}

// Builds a Value or buffered content from the reader's events.
template <class Node>
class TreeSink {
 public:
  void null() { add(Node()); }
  void boolean(bool b) { add(Node(b)); }
  void number(const Number& n) {
    if (n.kind == Kind::kU64) {
      add(Node(n.u));
    } else if (n.kind == Kind::kI64) {
      add(Node(n.i));
    } else {
      add(Node(n.d));
    }
  }
  void string(std::string_view s) { add(Node(std::string(s))); }
  void begin_array() { frames_.push_back(Frame{false, {}, {}, {}}); }
  void begin_object() { frames_.push_back(Frame{true, {}, {}, {}}); }
  void key(std::string_view k) { frames_.back().key.assign(k); }
  void end_array() {
    typename Node::Array items = std::move(frames_.back().items);
    frames_.pop_back();
    add(Node(std::move(items)));
  }
  void end_object() {
    typename Node::Object members = std::move(frames_.back().members);
    frames_.pop_back();
    add(Node::object(std::move(members)));
  }
  Node result;

 private:
  struct Frame {
    bool is_object;
    typename Node::Array items;
    typename Node::Object members;
    std::string key;
  };
  void add(Node v) {
    if (frames_.empty()) {
      result = std::move(v);
      return;
    }
    Frame& f = frames_.back();
    if (f.is_object) {
      f.members.emplace_back(std::move(f.key), std::move(v));
    } else {
      f.items.push_back(std::move(v));
    }
  }
  std::vector<Frame> frames_;
};

// Canonical text: what write_json writes from the value that the text reads as.

// The word's length is a constant, so that the comparison is inlined rather than a call.
template <std::size_t N>
bool scan_literal(const char*& p, const char* end, const char (&word)[N]) {
  constexpr std::size_t size = N - 1;
  if (static_cast<std::size_t>(end - p) < size || std::memcmp(p, word, size) != 0) return false;
  p += size;
  return true;
}

// A string at p (its opening quote) as the writer writes it: escapes only for the quotation
// mark, the backslash and the bytes below 0x20 (the short ones where they exist, else
// \u00xx in lower case). A key must hold no escape at all, so that its text is its bytes.
bool scan_canonical_string(const char*& p, const char* end, bool is_key) {
  ++p;
  for (;;) {
    p = skip_plain_in_string(p, end);
    if (p == end) return false;
    auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      ++p;
      return true;
    }
    if (c == '\\') {
      if (is_key || end - p < 2) return false;
      char e = p[1];
      if (e == '"' || e == '\\' || e == 'b' || e == 't' || e == 'n' || e == 'f' || e == 'r') {
        p += 2;
        continue;
      }
      if (e != 'u' || end - p < 6 || p[2] != '0' || p[3] != '0' || (p[4] != '0' && p[4] != '1'))
        return false;
      int low = hex_value(p[5]);
      if (low < 0 || (p[5] >= 'A' && p[5] <= 'F')) return false;
      int code = (p[4] - '0') * 16 + low;
      if (code == '\b' || code == '\t' || code == '\n' || code == '\f' || code == '\r')
        return false;
      p += 6;
      continue;
    }
    if (c < 0x20) return false;
    Utf8Scan scan = scan_utf8_sequence(reinterpret_cast<const unsigned char*>(p),
                                       static_cast<std::size_t>(end - p));
    if (scan.outcome != Utf8Scan::kValid) return false;
    p += scan.consumed;
  }
}

// A number at p as the writer writes it: an integer in plain decimal within its 64-bit
// kind, or a double in the writer's notation of the double it reads as.
bool scan_canonical_number(const char*& p, const char* end) {
  const char* start = p;
  const bool negative = *p == '-';
  if (negative) ++p;
  const char* digits = p;
  if (p == end || !is_digit(*p)) return false;
  if (*p == '0') {
    ++p;
  } else {
    while (p != end && is_digit(*p)) ++p;
  }
  const char* digits_end = p;
  bool is_float = false;
  if (p != end && *p == '.') {
    ++p;
    if (p == end || !is_digit(*p)) return false;
    while (p != end && is_digit(*p)) ++p;
    is_float = true;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !is_digit(*p)) return false;
    while (p != end && is_digit(*p)) ++p;
    is_float = true;
  }
  if (p != end && is_digit(*p)) return false;  // a leading zero
  if (!is_float) {
    std::uint64_t magnitude = 0;
    auto r = std::from_chars(digits, digits_end, magnitude);
    if (r.ec != std::errc() || r.ptr != digits_end) return false;
    // Minus zero reads as a double and is written "-0.0".
    return !negative || (magnitude != 0 && magnitude <= std::uint64_t{1} << 63);
  }
  double d = 0;
  auto r = std::from_chars(start, p, d);
  if (r.ec != std::errc() || r.ptr != p) return false;
  char buf[40];
  std::size_t n = format_json_double_to(d, buf);
  return std::string_view(buf, n) == std::string_view(start, static_cast<std::size_t>(p - start));
}

// Whether the key of `size` bytes at `a` sorts strictly before `b`, bytes compared as
// unsigned as std::string_view compares them; inline, since keys are short and a call to
// memcmp per key cost more than the rest of the scan of an object.
bool key_before(const char* a, std::size_t size, std::string_view b) {
  const std::size_t n = std::min(size, b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return size < b.size();
}

// The end of the value at p when its text is canonical, else nullptr (whether the text is
// well-formed or not). At most `levels` containers may be open at once.
const char* scan_canonical(const char* p, const char* end, int levels) {
  // Left uninitialised: filling all 127 levels would cost more than a short value's scan.
  struct Open {
    bool is_object;
    const char* last_key;
    std::size_t last_key_size;
  };
  std::array<Open, TextReader::kMaxDepth> open;
  int depth = 0;
  auto key = [&](Open& o, bool first) {
    const char* k = p;
    if (p == end || *p != '"' || !scan_canonical_string(p, end, true)) return false;
    std::string_view text(k + 1, static_cast<std::size_t>(p - k - 2));
    // Sorted and unique, as a value's object holds its keys.
    if (!first && !key_before(o.last_key, o.last_key_size, text)) return false;
    o.last_key = text.data();
    o.last_key_size = text.size();
    if (p == end || *p != ':') return false;
    ++p;
    return true;
  };
  for (;;) {
    if (p == end) return nullptr;
    switch (*p) {
      case 'n':
        if (!scan_literal(p, end, "null")) return nullptr;
        break;
      case 't':
        if (!scan_literal(p, end, "true")) return nullptr;
        break;
      case 'f':
        if (!scan_literal(p, end, "false")) return nullptr;
        break;
      case '"':
        if (!scan_canonical_string(p, end, false)) return nullptr;
        break;
      case '[':
      case '{': {
        const bool is_object = *p == '{';
        if (depth >= levels) return nullptr;
        ++p;
        if (p != end && *p == (is_object ? '}' : ']')) {
          ++p;
          break;
        }
        Open& o = open[static_cast<std::size_t>(depth++)];
        o.is_object = is_object;
        if (is_object && !key(o, true)) return nullptr;
        continue;
      }
      default:
        if (*p != '-' && !is_digit(*p)) return nullptr;
        if (!scan_canonical_number(p, end)) return nullptr;
    }
    // After a value: close what ends here, up to the next value.
    for (;;) {
      if (depth == 0) return p;
      if (p == end) return nullptr;
      Open& o = open[static_cast<std::size_t>(depth - 1)];
      if (*p == ',') {
        ++p;
        if (o.is_object && !key(o, false)) return nullptr;
        break;
      }
      if (*p != (o.is_object ? '}' : ']')) return nullptr;
      ++p;
      --depth;
    }
  }
}

struct SkipSink {
  void null() {}
  void boolean(bool) {}
  void number(const Number&) {}
  void string(std::string_view) {}
  void begin_array() {}
  void begin_object() {}
  void key(std::string_view) {}
  void end_array() {}
  void end_object() {}
};

}  // namespace

TextReader::TextReader(std::string_view text)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

int TextReader::peek() {
  while (p_ != end_ && kWhiteSpace[static_cast<unsigned char>(*p_)]) ++p_;
  return p_ == end_ ? kEnd : static_cast<unsigned char>(*p_);
}

bool TextReader::fail_at(std::size_t point, std::string_view what) {
  if (!failed_) {
    failed_ = true;
    error_point_ = point;
    error_text_.assign(what);
  }
  return false;
}

bool TextReader::fail_syntax(std::string_view what) {
  return fail_at(p_ == end_ ? offset() : offset() + 1, what);
}

bool TextReader::fail_here(std::string_view what) { return fail_at(offset(), what); }

Error TextReader::error() const {
  assert(failed_);
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < error_point_; ++i) {
    if (begin_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error(
      fmt::format("{} at line {} column {}", error_text_, line, error_point_ - line_start));
}

bool TextReader::finish() {
  if (peek() != kEnd) return fail_syntax("trailing characters");
  return true;
}

bool TextReader::read_literal(std::string_view ident) {
  ++p_;
  for (std::size_t i = 1; i < ident.size(); ++i) {
    if (p_ == end_) return fail_here("EOF while parsing a value");
    if (*p_++ != ident[i]) return fail_here("expected ident");
  }
  return true;
}

bool TextReader::read_string(std::string_view& out) {
  ++p_;  // the opening quote
  const char* start = p_;
  for (;;) {
    p_ = skip_plain_in_string(p_, end_);
    if (p_ == end_) return fail_here("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      out = std::string_view(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return true;
    }
    if (c == '\\') return read_string_slow(start, out);
    if (c < 0x20) {
      ++p_;
      return fail_here(kControlInString);
    }
    if (!check_utf8()) return false;
  }
}

bool TextReader::read_string_slow(const char* start, std::string_view& out) {
  scratch_.assign(start, p_);
  for (;;) {
    const char* run = p_;
    p_ = skip_plain_in_string(p_, end_);
    scratch_.append(run, p_);
    if (p_ == end_) return fail_here("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      out = scratch_;
      return true;
    }
    if (c == '\\') {
      ++p_;
      if (!read_escape()) return false;
    } else if (c < 0x20) {
      ++p_;
      return fail_here(kControlInString);
    } else {
      const char* sequence = p_;
      if (!check_utf8()) return false;
      scratch_.append(sequence, p_);
    }
  }
}

bool TextReader::read_escape() {
  if (p_ == end_) return fail_here("EOF while parsing a string");
  char c = *p_++;
  switch (c) {
    case '"':
      scratch_ += '"';
      return true;
    case '\\':
      scratch_ += '\\';
      return true;
    case '/':
      scratch_ += '/';
      return true;
    case 'b':
      scratch_ += '\b';
      return true;
    case 'f':
      scratch_ += '\f';
      return true;
    case 'n':
      scratch_ += '\n';
      return true;
    case 'r':
      scratch_ += '\r';
      return true;
    case 't':
      scratch_ += '\t';
      return true;
    case 'u':
      break;
    default:
      return fail_here("invalid escape");
  }
  auto hex4 = [this](std::uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return fail_here("EOF while parsing a string");
      int h = hex_value(*p_++);
      if (h < 0) return fail_here("invalid escape");
      v = v << 4 | static_cast<std::uint32_t>(h);
    }
    return true;
  };
  std::uint32_t cp = 0;
  if (!hex4(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    for (char expected : {'\\', 'u'}) {
      if (p_ == end_) return fail_here("EOF while parsing a string");
      if (*p_++ != expected) return fail_here("unexpected end of hex escape");
    }
    std::uint32_t low = 0;
    if (!hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(cp, scratch_);
  return true;
}

bool TextReader::check_utf8() {
  Utf8Scan scan = scan_utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                     static_cast<std::size_t>(end_ - p_));
  p_ += scan.consumed;
  switch (scan.outcome) {
    case Utf8Scan::kValid:
      return true;
    case Utf8Scan::kTruncated:
      return fail_here("EOF while parsing a string");
    default:
      return fail_here("invalid unicode code point");
  }
}

std::size_t plain_string_prefix(std::string_view text) {
  return static_cast<std::size_t>(skip_plain_in_string(text.data(), text.data() + text.size()) -
                                  text.data());
}

std::size_t unescaped_string_prefix(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  for (;;) {
    p = skip_plain_in_string(p, end);
    if (p == end || static_cast<unsigned char>(*p) < 0x80) break;
    Utf8Scan scan = scan_utf8_sequence(reinterpret_cast<const unsigned char*>(p),
                                       static_cast<std::size_t>(end - p));
    if (scan.outcome != Utf8Scan::kValid) break;
    p += scan.consumed;
  }
  return static_cast<std::size_t>(p - text.data());
}

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t left = text.size();
  while (left != 0) {
    if (*p < 0x80) {
      ++p, --left;
      continue;
    }
    Utf8Scan scan = scan_utf8_sequence(p, left);
    if (scan.outcome != Utf8Scan::kValid) return false;
    p += scan.consumed, left -= scan.consumed;
  }
  return true;
}

bool TextReader::read_number(Number& out) {
  const char* start = p_;
  bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_) return fail_here("EOF while parsing a value");
  std::uint64_t mantissa = 0;
  bool overflow = false;
  if (*p_ == '0') {
    ++p_;
    if (p_ != end_ && is_digit(*p_)) return fail_syntax("invalid number");
  } else if (is_digit(*p_)) {
    for (; p_ != end_ && is_digit(*p_); ++p_) {
      auto d = static_cast<std::uint64_t>(*p_ - '0');
      if (mantissa > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      mantissa = mantissa * 10 + d;
    }
  } else {
    return fail_syntax("invalid number");
  }
  bool is_float = false;
  auto digits_after = [this] {
    if (p_ == end_) return fail_here("EOF while parsing a value");
    if (!is_digit(*p_)) return fail_syntax("invalid number");
    while (p_ != end_ && is_digit(*p_)) ++p_;
    return true;
  };
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (!digits_after()) return false;
    is_float = true;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!digits_after()) return false;
    is_float = true;
  }
  // Minus zero has no integer form: it stays a double so that its sign survives.
  if (!is_float && !overflow && !(negative && mantissa == 0)) {
    if (!negative) {
      out.kind = Kind::kU64;
      out.u = mantissa;
      return true;
    }
    if (mantissa <= std::uint64_t{1} << 63) {
      out.kind = Kind::kI64;
      out.i = static_cast<std::int64_t>(0 - mantissa);
      return true;
    }
  }
  out.kind = Kind::kDouble;
  auto r = std::from_chars(start, p_, out.d);
  if (r.ec == std::errc::result_out_of_range) {
    std::string_view text(start, static_cast<std::size_t>(p_ - start));
    if (magnitude_too_large(text)) return fail_here("number out of range");
    out.d = negative ? -0.0 : 0.0;  // too small for a double: reads as zero
  }
  return true;
}

bool TextReader::enter() {
  if (depth_ >= kMaxDepth) return fail_syntax("recursion limit exceeded");
  ++depth_;
  return true;
}

Step TextReader::next_key(bool& first, std::string_view& key) {
  int c = peek();
  if (c == '}') {
    ++p_;
    return Step::kEnd;
  }
  if (c == ',' && !first) {
    ++p_;
    c = peek();
    if (c == '}') return fail_syntax("trailing comma"), Step::kFail;
    if (c == kEnd) return fail_syntax("EOF while parsing a value"), Step::kFail;
  } else if (c == kEnd) {
    return fail_syntax("EOF while parsing an object"), Step::kFail;
  } else if (!first) {
    return fail_syntax("expected `,` or `}`"), Step::kFail;
  }
  first = false;
  if (c != '"') return fail_syntax("key must be a string"), Step::kFail;
  return read_string(key) ? Step::kItem : Step::kFail;
}

bool TextReader::colon() {
  int c = peek();
  if (c == ':') {
    ++p_;
    return true;
  }
  return fail_syntax(c == kEnd ? "EOF while parsing an object" : "expected `:`");
}

Step TextReader::next_element(bool& first) {
  int c = peek();
  if (c == ']') {
    ++p_;
    return Step::kEnd;
  }
  if (c == ',' && !first) {
    ++p_;
    c = peek();
    if (c == ']') return fail_syntax("trailing comma"), Step::kFail;
    if (c == kEnd) return fail_syntax("EOF while parsing a value"), Step::kFail;
    return Step::kItem;
  }
  if (c == kEnd) return fail_syntax("EOF while parsing a list"), Step::kFail;
  if (!first) return fail_syntax("expected `,` or `]`"), Step::kFail;
  first = false;
  return Step::kItem;
}

bool TextReader::close_array() {
  int c = peek();
  if (c == ']') {
    ++p_;
    return true;
  }
  if (c == kEnd) return fail_syntax("EOF while parsing a list");
  if (c == ',') {
    ++p_;
    if (peek() == ']') return fail_syntax("trailing comma");
  }
  return fail_syntax("trailing characters");
}

bool TextReader::fail_invalid_type(std::string_view expected) {
  std::string found;
  int c = peek();
  switch (c) {
    case kEnd:
      return fail_syntax("EOF while parsing a value");
    case 'n':
      if (!read_literal("null")) return false;
      found = found_null();
      break;
    case 't':
      if (!read_literal("true")) return false;
      found = found_bool(true);
      break;
    case 'f':
      if (!read_literal("false")) return false;
      found = found_bool(false);
      break;
    case '"': {
      std::string_view s;
      if (!read_string(s)) return false;
      found = found_string(s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default: {
      if (c != '-' && !is_digit(c)) return fail_syntax("expected value");
      Number n;
      if (!read_number(n)) return false;
      found = found_number(n);
    }
  }
  return fail_here(invalid_type_message(found, expected));
}

// One value of any kind, without recursion: `nesting_` holds the open containers. When
// `limited`, every container counts against the nesting limit.
template <class Sink>
bool TextReader::parse_any(Sink& sink, bool limited) {
  nesting_.clear();
  bool first = false;
  for (;;) {
    int c = peek();
    switch (c) {
      case kEnd:
        return fail_syntax("EOF while parsing a value");
      case 'n':
        if (!read_literal("null")) return false;
        sink.null();
        break;
      case 't':
      case 'f':
        if (!read_literal(c == 't' ? "true" : "false")) return false;
        sink.boolean(c == 't');
        break;
      case '"': {
        std::string_view s;
        if (!read_string(s)) return false;
        sink.string(s);
        break;
      }
      case '[':
      case '{':
        if (limited && !enter()) return false;
        ++p_;
        nesting_.push_back(c == '{');
        if (c == '{') {
          sink.begin_object();
        } else {
          sink.begin_array();
        }
        break;
      default: {
        if (c != '-' && !is_digit(c)) return fail_syntax("expected value");
        Number n;
        if (!read_number(n)) return false;
        sink.number(n);
      }
    }
    first = c == '[' || c == '{';
    // Close what ends here, up to the next place where a value stands.
    for (;;) {
      if (nesting_.empty()) return true;
      Step s;
      if (nesting_.back()) {
        std::string_view key;
        s = next_key(first, key);
        if (s == Step::kItem) {
          sink.key(key);
          if (!colon()) return false;
        } else if (s == Step::kEnd) {
          sink.end_object();
        }
      } else {
        s = next_element(first);
        if (s == Step::kEnd) sink.end_array();
      }
      if (s == Step::kFail) return false;
      if (s == Step::kItem) break;
      nesting_.pop_back();
      if (limited) leave();
      first = false;
    }
  }
}

bool TextReader::read_value(Value& out) {
  TreeSink<Value> sink;
  if (!parse_any(sink, true)) return false;
  out = std::move(sink.result);
  return true;
}

bool TextReader::read_content(Content& out) {
  TreeSink<Content> sink;
  if (!parse_any(sink, true)) return false;
  out = std::move(sink.result);
  return true;
}

bool TextReader::skip_value() {
  SkipSink sink;
  return parse_any(sink, false);
}

bool TextReader::check_value() {
  SkipSink sink;
  return parse_any(sink, true);
}

bool TextReader::read_canonical(std::string_view& text) {
  peek();
  const char* end = scan_canonical(p_, end_, kMaxDepth - depth_);
  if (end == nullptr) return false;
  text = std::string_view(p_, static_cast<std::size_t>(end - p_));
  p_ = end;
  return true;
}

Result<Value> parse_json(std::string_view text) {
  TextReader r(text);
  Value v;
  if (!r.read_value(v) || !r.finish()) return std::unexpected(r.error());
  return v;
}

Result<Content> parse_json_content(std::string_view text) {
  TextReader r(text);
  Content c;
  if (!r.read_content(c) || !r.finish()) return std::unexpected(r.error());
  return c;
}

}  // namespace vyr_core::json
