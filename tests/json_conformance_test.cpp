// The public JSON parsing suite: every y_ file is accepted, every n_ file refused with an
// error, and no i_ file (implementation-defined) breaks the reader.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "json/read.h"
#include "json/write.h"
#include "temp_dir.h"

namespace vyr_core {
namespace {

TEST(JsonConformance, ParsingSuite) {
  std::filesystem::path dir = testing::testdata_dir() / "json-test-suite" / "test_parsing";
  if (testing::testdata_dir().empty() || !std::filesystem::is_directory(dir)) {
    GTEST_SKIP() << "no json-test-suite at " << dir;
  }
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    std::string text = testing::read_text(entry.path());
    auto v = json::parse_json(text);
    ++files;
    if (name.starts_with("y_")) {
      EXPECT_TRUE(v) << name << ": " << v.error().render();
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(v) << name << " was accepted";
      if (!v) {
        EXPECT_NE(v.error().render().find(" at line "), std::string::npos) << name;
      }
    }
    if (v) {
      // What was accepted writes and reads back the same.
      auto again = json::parse_json(json::to_json_text(*v));
      ASSERT_TRUE(again) << name;
      EXPECT_EQ(*again, *v) << name;
    }
  }
  EXPECT_GT(files, 300);
}

}  // namespace
}  // namespace vyr_core
