/*
 * Declares a few small records through json_record tables and checks their forms against each
 * other: compact text, pretty text, the Value tree and buffered Content. sample_note() supplies
 * one populated Note, which the writing tests compare with exact strings and the round-trip test
 * with operator==. The later tests start from short inputs to pin defaults, array forms and error
 * wording, and the last drives a TextReader and a PrettyWriter by hand around a record. Table
 * order matters throughout: moving a field in json_record changes both the compact text and the
 * array form.
 */
#include "json/record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/read.h"

namespace vyr_core {
namespace {

// A worked example of declaring records: a note with a nested record, a list, an
// enumeration and a free value.

enum class Shade { kLight, kDark, kSystem };
// The texts stand in enumerator order, so kDark, the second, is written as DARK.
constexpr auto json_enum(json::Tag<Shade>) {
  return json::enumeration<Shade>("LIGHT", "DARK", "SYSTEM");
}

struct Spot {
  std::int64_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Spot&, const Spot&) = default;
};
// Table order is also the array order: [3,4] reads as x = 3 and y = 4.
constexpr auto json_record(json::Tag<Spot>) {
  return json::record<Spot>("Spot", json::required("x", &Spot::x), json::required("y", &Spot::y));
}

struct Note {
  std::string title;                     // required
  bool pinned = false;                   // defaulted: false
  std::optional<std::int64_t> remindAt;  // optional
  std::vector<std::string> tags;         // defaulted: empty
  Spot spot;                             // required nested record
  // This initialiser serves a Note built in code. A read that lacks the key takes the fallback
  // from the table instead, so the two must agree.
  Shade shade = Shade::kSystem;          // defaulted: SYSTEM
  json::Value extra;                     // required free value
  friend bool operator==(const Note&, const Note&) = default;
};
// shade passes its fallback explicitly because the two-argument defaulted() assigns M{}, and
// Shade{} is kLight, not kSystem.
constexpr auto json_record(json::Tag<Note>) {
  return json::record<Note>("Note",                                       //
                            json::required("title", &Note::title),        //
                            json::defaulted("pinned", &Note::pinned),     //
                            json::optional("remindAt", &Note::remindAt),  //
                            json::defaulted("tags", &Note::tags),         //
                            json::required("spot", &Note::spot),          //
                            json::defaulted("shade", &Note::shade, Shade::kSystem),
                            json::required("extra", &Note::extra));
}

// A record whose empty text key is left out when written.
struct Greeting {
  std::string nonce;
  std::string transport;
};
// omit_when_empty() affects writing alone; transport still holds its place in the array form,
// which therefore counts two elements.
constexpr auto json_record(json::Tag<Greeting>) {
  return json::variant_record<Greeting>(
      "Wire::Greeting", json::required("nonce", &Greeting::nonce),
      json::defaulted("transport", &Greeting::transport).omit_when_empty());
}

// Each field differs from what a default read would leave, so a field lost on the way makes the
// round trip unequal.
Note sample_note() {
  Note n;
  n.title = "groceries";
  n.pinned = true;
  n.remindAt = -5;
  n.tags = {"a", "b"};
  n.spot = {1, 2};
  n.shade = Shade::kDark;
  n.extra = json::Value::object();
  // Added as z, then a, while the expected texts have a first: a Value object orders its keys
  // itself.
  n.extra.put("z", 1);
  n.extra.put("a", nullptr);
  return n;
}

TEST(RecordExample, CompactTextKeepsDeclarationOrder) {
  std::string out;
  json::write(sample_note(), out);
  EXPECT_EQ(out, R"({"title":"groceries","pinned":true,"remindAt":-5,"tags":["a","b"],)"
                 R"("spot":{"x":1,"y":2},"shade":"DARK","extra":{"a":null,"z":1}})");
}

// The table hands over title first, but the Value object sorts the members, so extra leads and
// title comes last.
TEST(RecordExample, ValueFormSortsKeys) {
  std::string out;
  json::write(json::to_value(sample_note()), out);
  EXPECT_EQ(out, R"({"extra":{"a":null,"z":1},"pinned":true,"remindAt":-5,"shade":"DARK",)"
                 R"("spot":{"x":1,"y":2},"tags":["a","b"],"title":"groceries"})");
}

TEST(RecordExample, PrettyText) {
  std::string out;
  json::write_pretty(sample_note(), out);
  EXPECT_EQ(out,
            "{\n  \"title\": \"groceries\",\n  \"pinned\": true,\n  \"remindAt\": -5,\n"
            "  \"tags\": [\n    \"a\",\n    \"b\"\n  ],\n  \"spot\": {\n    \"x\": 1,\n"
            "    \"y\": 2\n  },\n  \"shade\": \"DARK\",\n  \"extra\": {\n    \"a\": null,\n"
            "    \"z\": 1\n  }\n}");
}

TEST(RecordExample, EveryPathReadsBack) {
  Note n = sample_note();
  std::string text;
  json::write(n, text);
  // A failed read holds an error and compares unequal to n, so no separate success check is
  // needed.
  EXPECT_EQ(json::from_text<Note>(text), n);
  EXPECT_EQ(json::from_value<Note>(json::to_value(n)), n);
  auto content = json::parse_json_content(text);
  ASSERT_TRUE(content);
  EXPECT_EQ(json::from_content<Note>(*content), n);
}

TEST(RecordExample, DefaultsAndAbsence) {
  // Leaves out pinned, remindAt, tags and shade, and mixes forms by giving spot as an array. extra
  // is required, and an explicit null satisfies it.
  auto n = json::from_text<Note>(R"({"title":"t","spot":[3,4],"extra":null})");
  ASSERT_TRUE(n) << n.error().render();
  EXPECT_FALSE(n->pinned);
  EXPECT_EQ(n->remindAt, std::nullopt);
  EXPECT_TRUE(n->tags.empty());
  EXPECT_EQ(n->spot, (Spot{3, 4}));
  EXPECT_EQ(n->shade, Shade::kSystem);
  EXPECT_TRUE(n->extra.is_null());
  // In the array form an optional field without a declared default must be given.
  auto short_form = json::from_text<Note>(R"(["t",false])");
  // pinned is given, and remindAt at index 2 is the first field that nothing can fill. The text is
  // 11 characters long, hence column 11.
  ASSERT_FALSE(short_form);
  EXPECT_EQ(short_form.error().render(),
            "invalid length 2, expected struct Note with 7 elements at line 1 column 11");
  // With all seven positions present, null stands for an absent remindAt.
  EXPECT_TRUE(json::from_text<Note>(R"(["t",false,null,[],[0,0],"DARK",{}])"));
}

TEST(RecordExample, OmittedWhenEmpty) {
  std::string out;
  json::write(Greeting{"x", ""}, out);
  EXPECT_EQ(out, R"({"nonce":"x"})");
  // Both fields read well here; the third element fails the length check that follows them.
  auto bad = json::from_content<Greeting>(*json::parse_json_content(R"(["x","t","u"])"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().render(), "invalid length 3, expected 2 elements in sequence");
  // Nothing is given, so the required nonce at index 0 supplies the length in the message.
  auto short_form = json::from_value<Greeting>(*json::parse_json("[]"));
  ASSERT_FALSE(short_form);
  EXPECT_EQ(short_form.error().render(),
            "invalid length 0, expected struct variant Wire::Greeting with 2 elements");
}

TEST(RecordExample, ReadsAndWritesInsideHandWrittenCode) {
  // A list reader that takes each element with the record's own reader.
  json::TextReader r(R"( [ {"x":1,"y":2}, [3,4] ] )");
  std::vector<Spot> spots;
  ASSERT_EQ(r.peek(), '[');
  ASSERT_TRUE(r.enter());
  r.advance();
  // Handed to next_element on every turn and not set in this loop, so it must outlive the single
  // iteration.
  bool first = true;
  for (;;) {
    json::Step s = r.next_element(first);
    ASSERT_NE(s, json::Step::kFail);
    if (s == json::Step::kEnd) break;
    // The Spot is appended before it is read, so a failed read would leave a partly filled element
    // in the vector.
    ASSERT_TRUE(json::read(r, spots.emplace_back()));
  }
  // Pairs with enter() above, once kEnd has been returned.
  r.leave();
  EXPECT_TRUE(r.finish());
  EXPECT_EQ(spots, (std::vector<Spot>{{1, 2}, {3, 4}}));

  // A pretty writer that places a record at its own depth.
  std::string out;
  json::PrettyWriter w(out);
  json::pretty_json_begin_object(w);
  json::pretty_json_key(w, "spot", true);
  // The writer carries the depth, so the members of the nested record are indented by four spaces,
  // not two.
  json::write_pretty(spots[0], w);
  json::pretty_json_end_object(w);
  EXPECT_EQ(out, "{\n  \"spot\": {\n    \"x\": 1,\n    \"y\": 2\n  }\n}");
}

}  // namespace
}  // namespace vyr_core
