/*
 * Checks reading, whole-file replacement and folder creation on a real file system, including what
 * is left on disk after a failure. Each test works in its own TempDir, so counting the entries
 * there is enough to reveal a forgotten temporary file.
 */
#include "files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace vyr_core::files {
namespace {

using vyr_core::testing::read_text;
using vyr_core::testing::TempDir;
using vyr_core::testing::write_text;

mode_t mode_of(const stdfs::path& p) {
  // Zeroed first, so a failed stat gives mode 0, which matches none of the expected modes. The
  // mask drops the file type bits.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Counts direct children only; the default-built iterator marks the end.
std::size_t entries(const stdfs::path& dir) {
  return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(dir), {}));
}

TEST(Files, ReadFileReturnsBytesOrSystemError) {
  TempDir dir;
  // The length is given because the text holds a zero byte, at which a plain literal would end: 4
  // bytes, not 1.
  write_text(dir / "a", std::string("x\0y\n", 4));
  EXPECT_EQ(read_file(dir / "a").value(), std::string("x\0y\n", 4));
  auto missing = read_file(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().render(), "No such file or directory");
}

TEST(Files, WriteFileAllTruncatesOldTail) {
  TempDir dir;
  write_text(dir / "f", "a much longer old content");
  ASSERT_TRUE(write_file_all(dir / "f", "short"));
  EXPECT_EQ(read_text(dir / "f"), "short");
}

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  TempDir dir;
  write_text(dir / "pairings.json", "old old old old");
  ASSERT_TRUE(write_file_atomic(dir / "pairings.json", "{}"));
  EXPECT_EQ(read_text(dir / "pairings.json"), "{}");
  // One entry means that the temporary file was renamed over the target and not left beside it.
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(Files, AtomicWriteSetsAndKeepsOwnerOnlyMode) {
  TempDir dir;
  auto target = dir / "secret.json";
  ASSERT_TRUE(write_file_atomic(target, "1", {.mode = kOwnerOnlyFile}));
  EXPECT_EQ(mode_of(target), 0600u);
  // A later rewrite without a mode keeps the file's mode.
  ASSERT_TRUE(write_file_atomic(target, "2"));
  // The replacement is a new file, so the earlier 0600 has to be carried over to it; otherwise a
  // secret could become readable to others.
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(read_text(target), "2");
}

TEST(Files, AtomicWriteFailureLeavesTargetAndNoTemporary) {
  TempDir dir;
  // A folder in place of the target: the rename fails.
  stdfs::create_directory(dir / "target");
  // The inner file shows afterwards that the folder's contents were not touched.
  write_text(dir / "target" / "inside", "keep");
  auto r = write_file_atomic(dir / "target", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(read_text(dir / "target" / "inside"), "keep");
  // Here the writer chose the temporary name itself, and it removes that file when the rename
  // fails.
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(Files, NamedTemporaryStaysWhenRenameFailsWithoutFallback) {
  TempDir dir;
  stdfs::create_directory(dir / "log.ndjson");
  write_text(dir / "log.ndjson" / "x", "");
  auto r = write_file_atomic(dir / "log.ndjson", "line\n", {.temp_path = dir / "log.ndjson.tmp"});
  ASSERT_FALSE(r);
  // Unlike the test above, the caller named the temporary file, so it stays with the complete new
  // content.
  EXPECT_EQ(read_text(dir / "log.ndjson.tmp"), "line\n");
}

TEST(Files, ReplaceFileFallsBackToCopy) {
  TempDir dir;
  write_text(dir / "tmp", "content");
  write_text(dir / "dst", "old");
  // The last argument permits copying when a rename fails. Either way the destination holds the
  // new content and the source is gone.
  ASSERT_TRUE(replace_file(dir / "tmp", dir / "dst", true));
  EXPECT_EQ(read_text(dir / "dst"), "content");
  EXPECT_FALSE(stdfs::exists(dir / "tmp"));
}

TEST(Files, CreateDirsAppliesModeToCreatedFoldersOnly) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  ASSERT_TRUE(create_dirs(dir / "a" / "b", kOwnerOnlyDir));
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
  // The top folder existed before the call, so it keeps the 0755 set above while the two new ones
  // get 0700.
  EXPECT_EQ(mode_of(dir.path()), 0755u);
  ASSERT_TRUE(create_dirs(dir / "a" / "b"));  // already there
  write_text(dir / "file", "");
  EXPECT_FALSE(create_dirs(dir / "file" / "sub"));
}

}  // namespace
}  // namespace vyr_core::files
