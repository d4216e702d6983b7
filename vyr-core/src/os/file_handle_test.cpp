/*
 * Exercises FileHandle on real files in a temporary folder: writing and reading in pieces, the
 * error texts, and the hand-over on a move. Contents are prepared and checked with separate text
 * helpers, so a mistake in the handle cannot hide itself.
 */
#include "os/file_handle.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace vyr_core::files {
namespace {

using vyr_core::testing::read_text;
using vyr_core::testing::TempDir;
using vyr_core::testing::write_text;

TEST(FileHandle, CreateWriteTruncatesAndWritesInPieces) {
  TempDir dir;
  write_text(dir / "f", "a much longer old content");
  auto f = FileHandle::create_write(dir / "f");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_all(as_bytes("new ")));
  ASSERT_TRUE(f->write_all(as_bytes("text")));
  ASSERT_TRUE(f->close());
  EXPECT_FALSE(f->is_open());
  EXPECT_EQ(read_text(dir / "f"), "new text");
}

TEST(FileHandle, ReadsPiecesAndToTheEnd) {
  TempDir dir;
  std::string content(200'000, 'x');
  content[0] = 'a';
  content.back() = 'z';
  write_text(dir / "f", content);
  auto f = FileHandle::open_read(dir / "f");
  ASSERT_TRUE(f);
  std::uint8_t first[1];
  EXPECT_EQ(f->read_some(first).value(), 1u);
  EXPECT_EQ(first[0], 'a');
  // One byte is already consumed, so the file's size is one more than what remains; the result
  // must be cut to 199,999 bytes.
  auto rest = f->read_to_end();
  ASSERT_TRUE(rest);
  EXPECT_EQ(as_chars(*rest), std::string_view(content).substr(1));
  EXPECT_EQ(f->read_some(first).value(), 0u);
}

TEST(FileHandle, FailuresCarryTheSystemText) {
  TempDir dir;
  EXPECT_EQ(FileHandle::open_read(dir / "none").error().render(), "No such file or directory");
  EXPECT_EQ(FileHandle::create_write(dir / "no" / "f").error().render(),
            "No such file or directory");
  // A default handle has no descriptor: reading and writing fail, yet closing succeeds because
  // there is nothing to do.
  FileHandle closed;
  std::uint8_t buf[1];
  EXPECT_FALSE(closed.read_some(buf));
  EXPECT_FALSE(closed.write_all(as_bytes("x")));
  EXPECT_TRUE(closed.close());
  // A read-only handle refuses writes.
  write_text(dir / "r", "x");
  auto r = FileHandle::open_read(dir / "r");
  ASSERT_TRUE(r);
  // The handle is open here, so this error comes from the system's own write call.
  EXPECT_EQ(r->write_all(as_bytes("y")).error().render(), "Bad file descriptor");
}

TEST(FileHandle, MovingHandsOverTheFile) {
  TempDir dir;
  write_text(dir / "f", "abc");
  auto a = FileHandle::open_read(dir / "f");
  ASSERT_TRUE(a);
  FileHandle b = std::move(*a);
  // The Result still holds a handle after the move, but an empty one.
  EXPECT_FALSE(a->is_open());
  EXPECT_EQ(as_chars(b.read_to_end().value()), "abc");
}

}  // namespace
}  // namespace vyr_core::files
