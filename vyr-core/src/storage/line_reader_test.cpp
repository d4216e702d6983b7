#include "storage/line_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace vyr_core::storage {
namespace {

// The lines of a file with that content, then the error text if reading stopped on one.
std::vector<std::string> lines_of(const std::string& content, bool unchecked = false) {
  testing::TempDir dir;
  testing::write_text(dir / "f", content);
  LineReader reader(files::FileHandle::open_read(dir / "f").value());
  std::vector<std::string> out;
  while (true) {
    auto line = unchecked ? reader.next_unchecked() : reader.next();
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
  // Unchecked, such a line is one like the others and the lines after it follow.
  EXPECT_EQ(lines_of("ok\n\xff\r\nlater\n\xc3", true), (Lines{"ok", "\xff", "later", "\xc3"}));
}

// Past the limit a line is held only up to it, whatever its length and however it falls
// across buffers; its whole length is told, and the lines after it are whole.
TEST(LineReader, LinesPastTheLimitAreCutAndReadingGoesOn) {
  testing::TempDir dir;
  const std::size_t limit = 10;
  const std::string huge(3 * LineReader::kBufferBytes + 3, 'h');
  const std::string content =
      "short\n0123456789\n01234567890\n" + huge + "\n\xff\xfe tail tail\nend";
  testing::write_text(dir / "f", content);
  LineReader reader(files::FileHandle::open_read(dir / "f").value());
  reader.limit_line(limit);
  struct Seen {
    std::string line;
    std::uint64_t bytes;
    bool cut;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  while (auto line = reader.next().value())
    seen.push_back({std::string(*line), reader.line_bytes(), reader.line_cut()});
  EXPECT_EQ(seen, (std::vector<Seen>{{"short", 5, false},
                                     {"0123456789", 10, false},
                                     {"0123456789", 11, true},
                                     {std::string(limit, 'h'), huge.size(), true},
                                     {"\xff\xfe tail ta", 12, true},  // cut, so not checked
                                     {"end", 3, false}}));
}

// A range read sees only its bytes, and offset() tells where each line ended, across
// buffer refills.
TEST(LineReader, RangeReadsOnlyItsBytesAndReportsOffsets) {
  testing::TempDir dir;
  const std::string long_line(LineReader::kBufferBytes + 7, 'x');
  const std::string content = "a\n" + long_line + "\r\nbc\nlater\n";
  testing::write_text(dir / "f", content);
  struct Case {
    std::uint64_t from, to;
    std::vector<std::string> lines;
    std::vector<std::uint64_t> offsets;
  };
  const std::uint64_t after_long = 2 + long_line.size() + 2;
  const std::vector<Case> cases = {
      {0, content.size() - 6, {"a", long_line, "bc"}, {2, after_long, after_long + 3}},
      {2, after_long + 1, {long_line, "b"}, {after_long, after_long + 1}},
      {after_long, after_long + 2, {"bc"}, {after_long + 2}},
      {3, 3, {}, {}},
  };
  for (const Case& c : cases) {
    LineReader reader(files::FileHandle::open_read(dir / "f").value(), c.from, c.to);
    EXPECT_EQ(reader.offset(), c.from);
    std::vector<std::string> lines;
    std::vector<std::uint64_t> offsets;
    for (auto line = reader.next(); line && *line; line = reader.next()) {
      lines.emplace_back(**line);
      offsets.push_back(reader.offset());
    }
    EXPECT_EQ(lines, c.lines) << c.from << ".." << c.to;
    EXPECT_EQ(offsets, c.offsets) << c.from << ".." << c.to;
  }
}

}  // namespace
}  // namespace vyr_core::storage
