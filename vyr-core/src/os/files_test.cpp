/*
 * Runs the whole-file helpers against real folders and looks at what is left on disk: contents,
 * permission bits and the number of entries. The failure tests put a folder where the target
 * should be, which makes the rename fail even for a privileged user. The last two tests are
 * tables, one of creating calls with the mode each must produce, one of file names with the target
 * each must yield. FileHandle's creating functions are covered here too, since they follow the
 * same owner-only rule.
 */
#include "os/files.h"

#include <sys/stat.h>

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "file_modes.h"
#include "os/file_handle.h"
#include "temp_dir.h"

namespace vyr_core::files {
namespace {

using vyr_core::testing::read_text;
using vyr_core::testing::TempDir;
using vyr_core::testing::write_text;

// Keeps just the nine permission bits, so results compare directly with octal modes such as 0600.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Counts the direct children only. A forgotten temporary file beside the target shows up as one
// entry too many.
std::size_t entries(const stdfs::path& dir) {
  return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(dir), {}));
}

TEST(Files, ReadFileReturnsBytesOrSystemError) {
  TempDir dir;
  // The explicit length of 4 keeps the zero byte and what follows it; built from the literal
  // alone, the string would stop at "x".
  write_text(dir / "a", std::string("x\0y\n", 4));
  EXPECT_EQ(read_file(dir / "a").value(), std::string("x\0y\n", 4));
  auto missing = read_file(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().render(), "No such file or directory");
}

TEST(Files, WriteFileAllTruncatesOldTail) {
  TempDir dir;
  write_text(dir / "f", "a much longer old content");
  // Without truncation the file would read "shorth longer old content", the new text followed by
  // the old tail.
  ASSERT_TRUE(write_file_all(dir / "f", "short"));
  EXPECT_EQ(read_text(dir / "f"), "short");
}

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  TempDir dir;
  write_text(dir / "pairings.json", "old old old old");
  ASSERT_TRUE(write_file_atomic(dir / "pairings.json", "{}"));
  EXPECT_EQ(read_text(dir / "pairings.json"), "{}");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(Files, AtomicWriteSetsAndKeepsOwnerOnlyMode) {
  TempDir dir;
  auto target = dir / "secret.json";
  // The requested mode is set with fchmod, so the outcome does not depend on the umask of the test
  // run.
  ASSERT_TRUE(write_file_atomic(target, "1", {.mode = kOwnerOnlyFile}));
  EXPECT_EQ(mode_of(target), 0600u);
  // A later rewrite without a mode keeps the file's mode.
  ASSERT_TRUE(write_file_atomic(target, "2"));
  // The rewrite replaces the file by a new one, so the mode is kept only because it is read from
  // the old target first.
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(read_text(target), "2");
}

TEST(Files, AtomicWriteFailureLeavesTargetAndNoTemporary) {
  TempDir dir;
  // A folder in place of the target: the rename fails.
  stdfs::create_directory(dir / "target");
  write_text(dir / "target" / "inside", "keep");
  // No temporary path is named, so the helper picks one and must delete it itself after the failed
  // rename.
  auto r = write_file_atomic(dir / "target", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(read_text(dir / "target" / "inside"), "keep");
  // Only the "target" folder may remain.
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(Files, NamedTemporaryStaysWhenRenameFailsWithoutFallback) {
  TempDir dir;
  stdfs::create_directory(dir / "log.ndjson");
  write_text(dir / "log.ndjson" / "x", "");
  // Here the caller names the temporary file and allows no copy, the one combination in which a
  // failed rename leaves it in place.
  auto r = write_file_atomic(dir / "log.ndjson", "line\n", {.temp_path = dir / "log.ndjson.tmp"});
  ASSERT_FALSE(r);
  EXPECT_EQ(read_text(dir / "log.ndjson.tmp"), "line\n");
}

TEST(Files, ReplaceFileFallsBackToCopy) {
  TempDir dir;
  write_text(dir / "tmp", "content");
  write_text(dir / "dst", "old");
  ASSERT_TRUE(replace_file(dir / "tmp", dir / "dst", true));
  EXPECT_EQ(read_text(dir / "dst"), "content");
  EXPECT_FALSE(stdfs::exists(dir / "tmp"));
}

TEST(Files, CreateDirsAppliesModeToCreatedFoldersOnly) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // Both levels are missing, so this checks that the parent gets the mode as well as the last
  // folder.
  ASSERT_TRUE(create_dirs(dir / "a" / "b", kOwnerOnlyDir));
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
  // The folder that was already there must keep 0755, which differs from the 0700 asked for.
  EXPECT_EQ(mode_of(dir.path()), 0755u);
  ASSERT_TRUE(create_dirs(dir / "a" / "b"));  // already there
  write_text(dir / "file", "");
  // A plain file stands where a parent folder is needed, so the folder below it cannot be made.
  EXPECT_FALSE(create_dirs(dir / "file" / "sub"));
}

TEST(Files, WhatTheHelpersCreateIsOwnerOnlyUnderAnyUmask) {
  // Each case makes something at the path it is given and reports success; the mode is what must
  // then be found there.
  struct Case {
    const char* what;
    std::function<bool(const stdfs::path&)> create;
    mode_t mode;  // under the umask 000
  };
  const Case cases[] = {
      {"folder", [](const stdfs::path& p) { return create_dirs(p / "a" / "b").has_value(); }, 0700},
      {"whole file", [](const stdfs::path& p) { return write_file_all(p, "x").has_value(); }, 0600},
      {"atomic save", [](const stdfs::path& p) { return write_file_atomic(p, "x").has_value(); },
       0600},
      {"atomic save with a fallback",
       [](const stdfs::path& p) {
         // The += appends to the name itself, giving "made.tmp" beside "made"; a path join would
         // put the file inside it.
         return write_file_atomic(p, "x",
                                  {.temp_path = stdfs::path(p) += ".tmp", .copy_fallback = true})
             .has_value();
       },
       0600},
      {"written piece by piece",
       [](const stdfs::path& p) { return FileHandle::create_write(p).has_value(); }, 0600},
      {"appended to", [](const stdfs::path& p) { return FileHandle::open_append(p).has_value(); },
       0600},
      {"the user's own file",
       [](const stdfs::path& p) { return FileHandle::create_write(p, kUserFile).has_value(); },
       0666},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // With nothing masked out, the modes on disk are exactly those the helpers ask for, so a
    // request that is too wide cannot be hidden by the umask.
    testing::UmaskGuard mask(0);
    const stdfs::path p = dir / "made";
    ASSERT_TRUE(c.create(p)) << c.what;
    EXPECT_EQ(mode_of(p), c.mode) << c.what;
    // Walks everything the case left in its own folder. For the nested folders this also checks
    // "a" and "a/b" below "made", not just the top one.
    for (const auto& inner : stdfs::recursive_directory_iterator(p.parent_path()))
      EXPECT_EQ(mode_of(inner.path()), c.mode) << c.what << ": " << inner.path();
  }
}

TEST(Files, TemporaryNamesAreToldFromLookAlikes) {
  TempDir dir;
  // Kept in a named string because the view returned below points into it.
  const std::string made = temp_path_beside(dir / "peers.json").filename().string();
  EXPECT_EQ(temp_target_name(made), std::optional<std::string_view>("peers.json"));
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"a.tmp-0123456789abcdef", "a"},
      {"x.unreadable-12.tmp-ffffffffffffffff", "x.unreadable-12"},
      {".tmp-0123456789abcdef", std::nullopt},    // no target
      {"a.tmp-0123456789ABCDEF", std::nullopt},   // upper case
      {"a.tmp-0123456789abcde", std::nullopt},    // 15 digits
      {"a.tmp-0123456789abcdef0", std::nullopt},  // 17 digits
      {"a.tmp-0123456789abcdeg", std::nullopt},   // not hex
      {"a.tmp.0123456789abcdef", std::nullopt},   // a blob's temporary
      {"a.tmp", std::nullopt},                    // a chat log's temporary
      {"a-tmp-0123456789abcdef", std::nullopt},
  };
  // The look-alikes fail at different steps: 15 digits make the name too short, with 17 the mark
  // is not where it is expected, and upper case or "g" fails the digit check.
  for (const auto& [name, target] : cases) EXPECT_EQ(temp_target_name(name), target) << name;
}

}  // namespace
}  // namespace vyr_core::files
