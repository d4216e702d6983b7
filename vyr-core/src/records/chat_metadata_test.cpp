/*
 * Checks which payloads read as chat metadata and how the record is written. Payload text is
 * parsed to a JSON value, read into the record and written out again, and the outcome is compared
 * with the expected text or error. Two further tests look at the fields directly: one reads an
 * array that stops partway, the other builds a record in code and follows it to a value and back.
 * Between them they show the two key orders, declaration order in text and sorted order in a
 * value.
 */
#include "records/chat_metadata.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/read.h"

namespace vyr_core {
namespace {

// A record with only the required keys, as the text writer gives it.
constexpr std::string_view kMinimal =
    R"({"id":"c1","name":"Home","avatarFile":null,"backgroundFile":null,"createdAt":5,)"
    R"("isPinned":false,"bubbleColor":null,"bubbleGradient":false,"isArchived":false,"tags":[],)"
    R"("isProtected":false,"hideName":false,"protectionSalt":null,"remoteMessagesOnLeft":false,)"
    R"("retentionDays":null})";

// The payload parsed, read and written as text, or the error.
std::string rewrite_metadata(std::string_view payload) {
  auto value = json::parse_json(payload);
  // The prefix tells a payload that is not JSON at all from one that the metadata reader refused;
  // without it a typing slip in a case could pass for a reader error.
  if (!value) return "parse: " + value.error().render();
  auto metadata = chat_metadata_from_json_value(*value);
  // These errors have no line or column, because the reader sees a value and no longer the text.
  if (!metadata) return metadata.error().render();
  std::string out;
  chat_metadata_write_json(*metadata, out);
  return out;
}

TEST(ChatMetadata, PayloadsReadAndWrittenAsText) {
  struct Case {
    std::string_view payload;
    std::string_view want;  // the text form, or the error
  };
  // Unknown keys such as "ID" and "is_pinned" are passed over, and contents are not judged: an
  // empty id, a negative createdAt and a salt of "%%" are kept as given. Null is accepted for the
  // optional fields but refused for flags and tags. Numbers are held to their type's range:
  // 4294967295 is the largest u32 and reads, while 4294967296 fails, as does 9223372036854775808,
  // one past the largest i64. In the array form two, three or four elements report length 4, the
  // index of createdAt, because the two file references before it may be absent.
  const Case cases[] = {
      {R"({"createdAt":5,"name":"Home","id":"c1"})", kMinimal},
      {R"({"id":"c1","name":"Home","createdAt":5,"ID":"x","is_pinned":true,"x":[{}]})", kMinimal},
      {R"({"id":"c1","name":"Home","createdAt":5,"protectionSalt":null,"bubbleColor":null})",
       kMinimal},
      {R"({"id":"c1","name":"Home","createdAt":5,"retentionDays":null,"avatarFile":null})",
       kMinimal},
      {R"({"id":"","name":"","createdAt":-1,"avatarFile":"avatar/ab.jpg","backgroundFile":"b",)"
       R"("isPinned":true,"bubbleColor":"not a colour","bubbleGradient":true,"isArchived":true,)"
       R"("tags":["b","a","b"],"isProtected":true,"hideName":true,"protectionSalt":"%%",)"
       R"("remoteMessagesOnLeft":true,"retentionDays":4294967295})",
       R"({"id":"","name":"","avatarFile":"avatar/ab.jpg","backgroundFile":"b","createdAt":-1,)"
       R"("isPinned":true,"bubbleColor":"not a colour","bubbleGradient":true,"isArchived":true,)"
       R"("tags":["b","a","b"],"isProtected":true,"hideName":true,"protectionSalt":"%%",)"
       R"("remoteMessagesOnLeft":true,"retentionDays":4294967295})"},
      {R"({"id":"c","createdAt":1,"retentionDays":0})", "missing field `name`"},
      {R"({"id":"c"})", "missing field `name`"},
      {R"({"name":"n"})", "missing field `id`"},
      {R"({"id":"c","name":"n"})", "missing field `createdAt`"},
      {R"({"id":"c","name":"n","createdAt":1,"isProtected":null})",
       "invalid type: null, expected a boolean"},
      {R"({"id":"c","name":"n","createdAt":1,"hideName":null})",
       "invalid type: null, expected a boolean"},
      {R"({"id":"c","name":"n","createdAt":1,"tags":null})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"c","name":"n","createdAt":1,"tags":["a",null]})",
       "invalid type: null, expected a string"},
      {R"({"id":null,"name":"n","createdAt":1})", "invalid type: null, expected a string"},
      {R"({"id":"c","name":"n","createdAt":1,"retentionDays":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"c","name":"n","createdAt":1,"retentionDays":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":"c","name":"n","createdAt":1,"retentionDays":30.5})",
       "invalid type: floating point `30.5`, expected u32"},
      {R"({"id":"c","name":"n","createdAt":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"id":"c","name":"n","createdAt":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":"c","name":"n","createdAt":1,"isPinned":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      // Array form.
      {R"(["c1","Home",null,null,5])", kMinimal},
      {R"(["c1","Home",null,null,5,false,null,false,false,[],false,false,null,false,null])",
       kMinimal},
      {R"(["c1","Home","a","b"])",
       "invalid length 4, expected struct ChatMetadata with 15 elements"},
      {R"(["c1","Home","a"])", "invalid length 4, expected struct ChatMetadata with 15 elements"},
      {R"(["c1","Home"])", "invalid length 4, expected struct ChatMetadata with 15 elements"},
      {R"(["c1"])", "invalid length 1, expected struct ChatMetadata with 15 elements"},
      {"[]", "invalid length 0, expected struct ChatMetadata with 15 elements"},
      {R"(["c1","Home",null,null,5,false,null,false,false,[],false,false,null,false,null,1])",
       "invalid length 16, expected fewer elements in array"},
      {R"(["c1","Home",null,null,5,null])", "invalid type: null, expected a boolean"},
      {"null", "invalid type: null, expected struct ChatMetadata"},
      {R"("c1")", R"(invalid type: string "c1", expected struct ChatMetadata)"},
      {"12", "invalid type: integer `12`, expected struct ChatMetadata"},
      {"true", "invalid type: boolean `true`, expected struct ChatMetadata"},
  };
  // The payload is printed on a mismatch, since the rows have no names.
  for (const Case& c : cases) EXPECT_EQ(rewrite_metadata(c.payload), c.want) << c.payload;
}

TEST(ChatMetadata, ArrayFormDefaultsAfterCreatedAt) {
  // Ten elements, ending with the tags; the last five fields are left to their defaults. The
  // values given differ from those defaults in several places, so a field read from the wrong
  // position would show.
  auto m = chat_metadata_from_json_value(
      *json::parse_json(R"(["c1","Home",null,"bg",5,true,"#fff",true,false,["t"]])"));
  // Stops the test before the result is dereferenced, and prints the reader's error as the reason.
  ASSERT_TRUE(m) << m.error().render();
  // An optional compared with a plain string is equal only when it holds a value, so this also
  // shows that the field is present.
  EXPECT_EQ(m->backgroundFile, "bg");
  EXPECT_EQ(m->bubbleColor, "#fff");
  EXPECT_EQ(m->tags, std::vector<std::string>{"t"});
  EXPECT_FALSE(m->isProtected);
  EXPECT_EQ(m->protectionSalt, std::nullopt);
  EXPECT_EQ(m->retentionDays, std::nullopt);
}

TEST(ChatMetadata, ValueFormSortsKeysAndReadsBack) {
  // The file references and the bubble colour are left unset on purpose: the value must still
  // carry their keys, as null.
  ChatMetadata m;
  m.id = "c1";
  m.name = "Home";
  m.createdAt = 5;
  m.tags = {"x"};
  m.isProtected = true;
  m.protectionSalt = "c2FsdHNhbHRzYWx0c2FsdA==";
  m.retentionDays = 30;
  // Building the value directly, without a pass through text, is how an event payload is made from
  // a record.
  json::Value value = chat_metadata_to_json_value(m);
  // Sorting puts "createdAt" before "id" and "tags" last, unlike the text writer, which starts
  // with "id". A change of field order in the struct's list must not alter this text.
  EXPECT_EQ(json::to_json_text(value),
            R"({"avatarFile":null,"backgroundFile":null,"bubbleColor":null,)"
            R"("bubbleGradient":false,"createdAt":5,"hideName":false,"id":"c1",)"
            R"("isArchived":false,"isPinned":false,"isProtected":true,"name":"Home",)"
            R"("protectionSalt":"c2FsdHNhbHRzYWx0c2FsdA==","remoteMessagesOnLeft":false,)"
            R"("retentionDays":30,"tags":["x"]})");
  // The nulls written for unset fields read back as absent, so the record compares equal in every
  // field.
  EXPECT_EQ(chat_metadata_from_json_value(value), m);
  // The keys that other modules read straight from the payload.
  EXPECT_EQ(*value.find("isProtected"), json::Value(true));
  // Read by its literal key, not through the record, so that renaming the key fails here even if
  // reader and writer were changed together.
  EXPECT_EQ(value.find("protectionSalt")->as_string(), "c2FsdHNhbHRzYWx0c2FsdA==");
}

}  // namespace
}  // namespace vyr_core
