// Arbitrary bytes as JSON text: what reads as a value writes and reads back equal (compact
// and pretty, and through buffered content), and the record readers agree with each other.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/read.h"
#include "json/record.h"
#include "json/write.h"

namespace vyr_core {
namespace {

enum class Shade { kLight, kDark };
// Found by argument-dependent lookup through the Tag; kLight is "LIGHT" in the text and kDark
// "DARK".
constexpr auto json_enum(json::Tag<Shade>) { return json::enumeration<Shade>("LIGHT", "DARK"); }

struct Spot {
  std::int64_t x = 0;
  std::uint16_t y = 0;
  friend bool operator==(const Spot&, const Spot&) = default;
};
constexpr auto json_record(json::Tag<Spot>) {
  return json::record<Spot>("Spot", json::required("x", &Spot::x), json::defaulted("y", &Spot::y));
}

// Mixes required, defaulted and optional fields with a nested list, an enum and a free-form value,
// so one record takes the readers and writers through all of these.
struct Note {
  std::string title;
  bool pinned = false;
  std::optional<std::int64_t> remindAt;
  std::vector<Spot> spots;
  Shade shade = Shade::kLight;
  json::Value extra;
  friend bool operator==(const Note&, const Note&) = default;
};
constexpr auto json_record(json::Tag<Note>) {
  return json::record<Note>(
      "Note", json::required("title", &Note::title), json::defaulted("pinned", &Note::pinned),
      json::optional("remindAt", &Note::remindAt), json::defaulted("spots", &Note::spots),
      json::defaulted("shade", &Note::shade), json::required("extra", &Note::extra));
}

// Aborts in every build, unlike assert, so the fuzzer sees a failed check as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

// The value must come back equal from both layouts; each check tests for a parsed result before it
// dereferences it.
void round_trip_value(const json::Value& v) {
  auto compact = json::parse_json(json::to_json_text(v));
  check(compact && *compact == v);
  std::string pretty;
  json::write_json_pretty(v, pretty);
  auto again = json::parse_json(pretty);
  check(again && *again == v);
}

void read_record(std::string_view text, const std::optional<json::Value>& value) {
  auto note = json::from_text<Note>(text);
  if (!note) return;
  // A record that reads from text reads the same from the value of that text.
  check(value.has_value());
  // Three routes must give the same note: from the parsed value, through written text, and through
  // a built value.
  auto from_value = json::from_value<Note>(*value);
  check(from_value && *from_value == *note);
  std::string out;
  json::write(*note, out);
  auto back = json::from_text<Note>(out);
  check(back && *back == *note);
  auto built = json::from_value<Note>(json::to_value(*note));
  check(built && *built == *note);
}

}  // namespace
}  // namespace vyr_core

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vyr_core;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::parse_json(text);
  auto c = json::parse_json_content(text);
  // Both parsers must accept the same texts; this also lets the block below dereference c after
  // testing only v.
  check(v.has_value() == c.has_value());
  std::optional<json::Value> value;
  if (v) {
    round_trip_value(*v);
    check(json::content_to_value(*c) == *v);
    // Moved last, since both checks above still need *v.
    value = std::move(*v);
  }
  // Runs for refused text too: value is then empty, and a record that still reads from it aborts.
  read_record(text, value);
  return 0;
}
