/*
 * Checks the mapping between a std::variant of records and JSON text tagged by a "type" member.
 * Two small records, one fieldless, supply the names through their json_record overloads, and the
 * tests go through name lookup, writing, reading and the exact error texts.
 */
#include "json/tagged.h"

#include <string>
#include <variant>

#include <gtest/gtest.h>

namespace vyr_core {
namespace {

// A message of two variants, one without fields.
struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Say {
  std::string text;
  friend bool operator==(const Say&, const Say&) = default;
};
constexpr auto json_record(json::Tag<Ping>) { return json::variant_record<Ping>("Talk::Ping"); }
constexpr auto json_record(json::Tag<Say>) {
  return json::variant_record<Say>("Talk::Say", json::required("text", &Say::text));
}
using Talk = std::variant<Ping, Say>;

TEST(TaggedMessage, NamesComeFromTheVariantRecords) {
  EXPECT_EQ(json::TaggedMessage<Talk>::kMessageName, "Talk");
  EXPECT_EQ(json::tagged_name(Talk(Say{})), "Say");
  // The index is the alternative's position in Talk, so Ping is 0 and Say is 1.
  EXPECT_EQ(json::tagged_index_from_name<Talk>("Say"), 1u);
  auto unknown = json::tagged_index_from_name<Talk>("Shout");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().render(), "unknown variant `Shout`, expected `Ping` or `Say`");
}

TEST(TaggedMessage, FieldlessVariantIsTheTagAlone) {
  std::string out;
  json::write_tagged(Talk(Ping{}), out);
  EXPECT_EQ(out, R"({"type":"Ping"})");
  EXPECT_EQ(json::tagged_from_text<Talk>(out), Talk(Ping{}));
  // The array form puts the tag first and the fields after it, so a fieldless variant is an array
  // of one.
  EXPECT_EQ(json::tagged_from_text<Talk>(R"(["Ping"])"), Talk(Ping{}));
  // The length in the error leaves the tag out: one element follows "Ping" where none is allowed.
  auto long_form = json::tagged_from_text<Talk>(R"(["Ping",1])");
  ASSERT_FALSE(long_form);
  EXPECT_EQ(long_form.error().render(), "invalid length 1, expected 0 elements in sequence");
}

TEST(TaggedMessage, ExpectationNamesTheMessage) {
  // An array is an accepted shape, so the complaint is about its first element, where the variant
  // name belongs.
  auto r = json::tagged_from_text<Talk>("[1]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(),
            "invalid type: integer `1`, expected variant identifier at line 1 "
            "column 2");
  r = json::tagged_from_text<Talk>("false");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().render(),
      "invalid type: boolean `false`, expected internally tagged enum Talk at line 1 column 5");
}

}  // namespace
}  // namespace vyr_core
