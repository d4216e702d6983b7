#include "storage/line_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace vyr_core::storage {
namespace {

// The lines of a file with that content, then the error text if reading stopped on one.
std::vector<std::string> lines_of(const std::string& content) {
  testing::TempDir dir;
  testing::write_text(dir / "f", content);
  LineReader reader(files::FileHandle::open_read(dir / "f").value());
  std::vector<std::string> out;
  while (true) {
    auto line = reader.next();
    if (!line) {
      out.push_back("error: " + line.error().render());
      EXPECT_FALSE(reader.next().value().has_value());  // nothing after an error
      break;
    }
    if (!*line) break;
    EXPECT_EQ(reader.line_number(), out.size() + 1);
    out.emplace_back(**line);
  }
  return out;
}

TEST(LineReader, SplitsAtLineFeedsAcrossBuffers) {
  const std::string long_line(3 * LineReader::kBufferBytes + 5, 'x');
  using Lines = std::vector<std::string>;
  EXPECT_EQ(lines_of(""), Lines{});
  EXPECT_EQ(lines_of("a\n\nb\r\nc"), (Lines{"a", "", "b", "c"}));
  EXPECT_EQ(lines_of("a\r\r\n"), (Lines{"a\r"}));
  EXPECT_EQ(lines_of(long_line + "\n" + long_line), (Lines{long_line, long_line}));
  EXPECT_EQ(lines_of(std::string(LineReader::kBufferBytes - 1, 'y') + "\nz\n"),
            (Lines{std::string(LineReader::kBufferBytes - 1, 'y'), "z"}));
  EXPECT_EQ(lines_of("ok\n\xff\nlater\n"),
            (Lines{"ok", "error: stream did not contain valid UTF-8"}));
}

}  // namespace
}  // namespace vyr_core::storage
