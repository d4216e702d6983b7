/*
 * Turns values into JSON text by appending to a caller's string. The compact writer recurses over
 * the tree and sends scalars to the string, integer and double writers. The pretty writer handles
 * only containers with content itself, tracking depth in PrettyWriter, and falls back to the
 * compact writer for the rest. Doubles go through one layout routine, which takes the shortest
 * digits from std::to_chars and places the point and exponent anew.
 */
#include "json/write.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace vyr_core::json {
namespace {

// For each byte: 0 when it is written as is, else the letter of its short escape, or 'u'.
constexpr std::array<char, 256> kEscapes = [] {
  // Entries start as 0, meaning no escape. The control range is filled with 'u' first, so the
  // short escapes set afterwards must come later to replace it.
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

void indent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

}  // namespace

void write_json_string(std::string_view s, std::string& out) {
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  while (p != end) {
    // Bytes that need no escape are appended as one run instead of singly. A run may be empty, as
    // when two escaped bytes are adjacent.
    const char* run = p;
    while (p != end && kEscapes[static_cast<unsigned char>(*p)] == 0) ++p;
    out.append(run, p);
    if (p == end) break;
    char e = kEscapes[static_cast<unsigned char>(*p)];
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      unsigned char c = static_cast<unsigned char>(*p);
      char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
    } else {
      char esc[2] = {'\\', e};
      out.append(esc, sizeof esc);
    }
    ++p;
  }
  out += '"';
}

void write_json_u64(std::uint64_t n, std::string& out) {
  // The longest 64-bit integer text takes 20 characters, sign included, so the conversion cannot
  // run out of room and its error code is not checked.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void write_json_i64(std::int64_t n, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

namespace {

// Lays out a finite double in our float notation at `out`; the length written (at most 25).
std::size_t lay_out_double(double d, char* out) {
  char* o = out;
  auto put = [&o](const char* s, std::size_t n) {
    std::memcpy(o, s, n);
    o += n;
  };
  // The sign bit is tested rather than d < 0 because negative zero compares equal to zero, yet
  // must come out as "-0.0".
  if (std::signbit(d)) *o++ = '-';
  if (d == 0) {
    put("0.0", 3);
    return static_cast<std::size_t>(o - out);
  }
  // The shortest round-trip digits come as "d.ddde±x"; they are then laid out anew.
  char buf[40];
  // The sign is already written, so only the magnitude is converted.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  const char* e = std::find(buf, r.ptr, 'e');
  char digits[24];
  std::size_t count = 0;
  digits[count++] = buf[0];
  // Skips the point at buf[1]. With a single digit, as in "1e+16", buf + 2 is already past the 'e'
  // and the loop does not run.
  for (const char* q = buf + 2; q < e; ++q) digits[count++] = *q;
  int exponent = 0;
  // std::from_chars accepts a minus sign but not a plus, so a plus is stepped over first.
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), r.ptr, exponent);
  if (exponent >= -5 && exponent < 16) {
    if (exponent < 0) {
      put("0.", 2);
      // For 0.000012 the digits are "12" and the exponent is -5, so four zeros go between "0." and
      // the digits.
      std::memset(o, '0', static_cast<std::size_t>(-exponent - 1));
      o += -exponent - 1;
      put(digits, count);
      return static_cast<std::size_t>(o - out);
    }
    // The number of digits before the point. 123.45 has digits "12345" and exponent 2, so three go
    // before the point and two after; 1e15 has one digit and is padded with fifteen zeros before
    // ".0".
    std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    if (count <= whole) {
      put(digits, count);
      std::memset(o, '0', whole - count);
      o += whole - count;
      put(".0", 2);
    } else {
      put(digits, whole);
      *o++ = '.';
      put(digits + whole, count - whole);
    }
    return static_cast<std::size_t>(o - out);
  }
  *o++ = digits[0];
  if (count > 1) {
    *o++ = '.';
    put(digits + 1, count - 1);
  }
  put(exponent < 0 ? "e-" : "e+", 2);
  // Writing the exponent again drops the zero padding of the scientific form, so "1e-06" becomes
  // "1e-6".
  auto x = std::to_chars(o, o + 8, exponent < 0 ? -exponent : exponent);
  o = x.ptr;
  return static_cast<std::size_t>(o - out);
}

void append_double(double d, std::string& out) {
  char buf[40];
  out.append(buf, lay_out_double(d, buf));
}

}  // namespace

std::string format_json_double(double d) {
  std::string out;
  append_double(d, out);
  return out;
}

// The value must be finite, since the layout step expects digits and an exponent. No terminating
// zero is written, so the caller must use the returned length.
std::size_t format_json_double_to(double d, char (&buf)[40]) { return lay_out_double(d, buf); }

void write_json_double(double d, std::string& out) {
  // JSON has no token for NaN or infinity, so they are caught before the layout routine.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  append_double(d, out);
}

void write_json(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Kind::kNull:
      out += "null";
      return;
    case Kind::kBool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Kind::kU64:
      write_json_u64(v.as_u64(), out);
      return;
    case Kind::kI64:
      write_json_i64(v.as_i64(), out);
      return;
    case Kind::kDouble:
      write_json_double(v.as_double(), out);
      return;
    case Kind::kString:
      write_json_string(v.as_string(), out);
      return;
    case Kind::kArray: {
      out += '[';
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        write_json(e, out);
      }
      out += ']';
      return;
    }
    case Kind::kObject: {
      out += '{';
      bool first = true;
      // Members are written in stored order; the sorted output comes from the invariant of Value,
      // not from any work here.
      for (const auto& [key, value] : v.members()) {
        if (!first) out += ',';
        first = false;
        write_json_string(key, out);
        out += ':';
        write_json(value, out);
      }
      out += '}';
      return;
    }
  }
}

std::string to_json_text(const Value& v) {
  std::string out;
  write_json(v, out);
  return out;
}

void pretty_json_begin_object(PrettyWriter& w) {
  w.out += '{';
  ++w.depth;
}

void pretty_json_key(PrettyWriter& w, std::string_view key, bool first) {
  if (!first) w.out += ',';
  indent(w.out, w.depth);
  write_json_string(key, w.out);
  w.out += ": ";
}

void pretty_json_end_object(PrettyWriter& w) {
  // The depth drops before the indentation, so the closing brace lines up with the line that
  // opened the object.
  --w.depth;
  indent(w.out, w.depth);
  w.out += '}';
}

void pretty_json_begin_array(PrettyWriter& w) {
  w.out += '[';
  ++w.depth;
}

void pretty_json_element(PrettyWriter& w, bool first) {
  if (!first) w.out += ',';
  indent(w.out, w.depth);
}

void pretty_json_end_array(PrettyWriter& w) {
  --w.depth;
  indent(w.out, w.depth);
  w.out += ']';
}

void write_json_pretty(const Value& v, PrettyWriter& w) {
  // Empty containers are kept out of this branch because the end function would put a line break
  // between the brackets.
  if (v.is_array() && !v.as_array().empty()) {
    pretty_json_begin_array(w);
    bool first = true;
    for (const Value& e : v.as_array()) {
      pretty_json_element(w, first);
      first = false;
      write_json_pretty(e, w);
    }
    pretty_json_end_array(w);
  } else if (v.is_object() && !v.members().empty()) {
    pretty_json_begin_object(w);
    bool first = true;
    for (const auto& [key, value] : v.members()) {
      pretty_json_key(w, key, first);
      first = false;
      write_json_pretty(value, w);
    }
    pretty_json_end_object(w);
  } else {
    write_json(v, w.out);  // scalars, [] and {}
  }
}

void write_json_pretty(const Value& v, std::string& out) {
  PrettyWriter w(out);
  write_json_pretty(v, w);
}

}  // namespace vyr_core::json
