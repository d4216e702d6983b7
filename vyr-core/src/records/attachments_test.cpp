/*
 * Runs the two attachment records through both JSON readers, from text and from a parsed value,
 * and compares either the rewritten record or the error. The tables share one shape: an input, the
 * outcome, and for errors the position that only the text reader adds. The remaining tests look at
 * the value form, where keys are sorted and integers carry a kind, and at lists of records.
 */
#include "records/attachments.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/write.h"
#include "json_paths.h"

namespace vyr_core {
namespace {

using testing::expect_text_and_value;
using testing::on_both_paths;
using testing::PathCase;

TEST(ChecklistItem, FormsDefaultsAndErrors) {
  const std::string milk = R"({"id":"1","text":"milk","checked":false})";
  // The columns count from 1 and point at the last character of a refused value: null occupies
  // columns 35 to 38, hence 38. For a missing field or a short array they point at the closing
  // brace or bracket. One element too many gives a different message on each path, so that row
  // spells out both instead of using on_both_paths.
  const PathCase cases[] = {
      on_both_paths(R"({"id":"1","text":"milk"})", milk),
      on_both_paths(R"(["1","milk"])", milk),
      on_both_paths(R"({"text":"milk","id":"1","note":{"x":[]}})", milk),
      on_both_paths(R"(["1","milk",true])", R"({"id":"1","text":"milk","checked":true})"),
      on_both_paths(R"({"id":"","text":"","checked":true})",
                    R"({"id":"","text":"","checked":true})"),
      on_both_paths(R"({"id":"1","text":"milk","checked":null})",
                    "invalid type: null, expected a boolean", " at line 1 column 38"),
      on_both_paths(R"({"id":"1","text":"milk","checked":"yes"})",
                    R"(invalid type: string "yes", expected a boolean)", " at line 1 column 39"),
      on_both_paths(R"(["1"])", "invalid length 1, expected struct ChecklistItem with 3 elements",
                    " at line 1 column 5"),
      on_both_paths("[]", "invalid length 0, expected struct ChecklistItem with 3 elements",
                    " at line 1 column 2"),
      {R"(["1","milk",true,4])", "trailing characters at line 1 column 18",
       "invalid length 4, expected fewer elements in array"},
      on_both_paths(R"({"text":"x"})", "missing field `id`", " at line 1 column 12"),
      on_both_paths(R"({"id":"1"})", "missing field `text`", " at line 1 column 10"),
      on_both_paths("{}", "missing field `id`", " at line 1 column 2"),
      on_both_paths("5", "invalid type: integer `5`, expected struct ChecklistItem",
                    " at line 1 column 1"),
  };
  expect_text_and_value<ChecklistItem>(cases);
}

TEST(FileAttachment, FormsDefaultsAndErrors) {
  // The expected text for several inputs: an optional member that is missing, null or cut off from
  // the array is written as null in each case.
  const std::string fn = R"({"file":"f","name":"n","mimeType":null,"sizeBytes":null})";
  // Both ends of the i64 range are accepted. 9223372036854775808 is one past the upper end but
  // still fits an unsigned 64-bit integer, so it is refused as an integer of invalid value,
  // whereas 1.5 is refused for its type.
  const PathCase cases[] = {
      on_both_paths(R"({"file":"files/h.bin","name":"a.pdf"})",
                    R"({"file":"files/h.bin","name":"a.pdf","mimeType":null,"sizeBytes":null})"),
      on_both_paths(R"(["f","n"])", fn),
      on_both_paths(R"(["f","n",null,null])", fn),
      on_both_paths(R"({"file":"f","name":"n","sizeBytes":null,"checksum":"abc"})", fn),
      on_both_paths(R"(["f","n","application/pdf"])",
                    R"({"file":"f","name":"n","mimeType":"application/pdf","sizeBytes":null})"),
      on_both_paths(R"(["f","n","text/plain",null])",
                    R"({"file":"f","name":"n","mimeType":"text/plain","sizeBytes":null})"),
      on_both_paths(R"(["f","n",null,-5])",
                    R"({"file":"f","name":"n","mimeType":null,"sizeBytes":-5})"),
      on_both_paths(R"({"file":"f","name":"n","sizeBytes":9223372036854775807})",
                    R"({"file":"f","name":"n","mimeType":null,"sizeBytes":9223372036854775807})"),
      on_both_paths(R"({"file":"f","name":"n","sizeBytes":-9223372036854775808})",
                    R"({"file":"f","name":"n","mimeType":null,"sizeBytes":-9223372036854775808})"),
      on_both_paths(R"({"file":"f","name":"n","sizeBytes":1.5})",
                    "invalid type: floating point `1.5`, expected i64", " at line 1 column 38"),
      on_both_paths(R"({"file":"f","name":"n","sizeBytes":9223372036854775808})",
                    "invalid value: integer `9223372036854775808`, expected i64",
                    " at line 1 column 54"),
      on_both_paths(R"({"file":"f","name":"n","sizeBytes":"12"})",
                    R"(invalid type: string "12", expected i64)", " at line 1 column 39"),
      on_both_paths(R"(["f"])", "invalid length 1, expected struct FileAttachment with 4 elements",
                    " at line 1 column 5"),
      {R"(["f","n",null,null,0])", "trailing characters at line 1 column 20",
       "invalid length 5, expected fewer elements in array"},
      on_both_paths(R"({"name":"n"})", "missing field `file`", " at line 1 column 12"),
      on_both_paths(R"({"file":"f"})", "missing field `name`", " at line 1 column 12"),
      on_both_paths(R"("x")", R"(invalid type: string "x", expected struct FileAttachment)",
                    " at line 1 column 3"),
  };
  expect_text_and_value<FileAttachment>(cases);
}

TEST(Attachments, ValueFormSortsKeysAndKeepsTheSignOfSizes) {
  ChecklistItem item{"i", "t", true};
  EXPECT_EQ(testing::sorted_text(item), R"({"checked":true,"id":"i","text":"t"})");
  // The size is positive although the member is signed, which matters for the kind checked below.
  FileAttachment file{"files/h.bin", "a.pdf", "application/pdf", 7};
  EXPECT_EQ(testing::sorted_text(file),
            R"({"file":"files/h.bin","mimeType":"application/pdf","name":"a.pdf","sizeBytes":7})");
  // The blob bookkeeping trusts only a size held as a non-negative integer.
  EXPECT_EQ(json::to_value(file).find("sizeBytes")->kind(), json::Kind::kU64);
  // The kind follows the sign of the number and not the C++ type of the member: 7 was held as
  // kU64, -7 becomes kI64.
  file.sizeBytes = -7;
  EXPECT_EQ(json::to_value(file).find("sizeBytes")->kind(), json::Kind::kI64);
  // A negative size survives the trip through the value form unchanged.
  EXPECT_EQ(json::from_value<FileAttachment>(json::to_value(file)), file);

  json::Value o = json::Value::object();
  // The second item leaves `checked` to its default, and it still appears in the output as false.
  json_value_put_checklist_items(o, "items", {item, ChecklistItem{"j", "u"}});
  // An empty list is put as [] and its key is not left out. It is added after "items" yet written
  // before it, because the object sorts its keys.
  json_value_put_file_attachments(o, "files", {});
  EXPECT_EQ(json::to_json_text(o), R"({"files":[],"items":[{"checked":true,"id":"i","text":"t"},)"
                                   R"({"checked":false,"id":"j","text":"u"}]})");
}

TEST(Attachments, TheFirstBadElementFailsTheList) {
  // The second and third elements both lack `text`. Column 33 is the closing brace of the second,
  // so reading stops there, and the valid first element is not returned on its own.
  const PathCase cases[] = {
      on_both_paths(R"([{"id":"1","text":"a"},{"id":"2"},{"id":"3"}])", "missing field `text`",
                    " at line 1 column 33"),
  };
  expect_text_and_value<std::vector<ChecklistItem>>(cases);
}

}  // namespace
}  // namespace vyr_core
