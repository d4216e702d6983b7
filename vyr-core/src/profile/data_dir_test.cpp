/*
 * Exercises the data folder from the outside in: where its root lies, how the root is created and
 * swept of old temporary files, and how single files in it are written, read and kept when
 * damaged. The tests work on real files in a TempDir and compare names, bytes, permission bits and
 * captured log texts. Environment variables, the umask, the log filter and the working folder
 * belong to the whole process, so a test that changes one puts it back.
 */
#include "profile/data_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "file_modes.h"
#include "log.h"
#include "temp_dir.h"
#include "text/base64.h"

namespace vyr_core {
namespace {

using testing::list_names;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Follows symbolic links, and returns every permission bit, so the comparisons below are exact and
// not a test for a minimum.
stdfs::perms mode_of(const stdfs::path& p) { return stdfs::status(p).permissions(); }

// Sets or unsets environment variables for one test and restores them after it.
class EnvGuard {
 public:
  // A null `value` unsets the variable, while "" sets it to empty; the root tests need both. The
  // guard keeps the `name` pointer itself, so the name must outlive it, as a string literal does.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The old value is copied before the change, since setenv may invalidate the pointer that
    // getenv returned.
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    // Restoring backwards makes the oldest saved value win when one name was set twice: for A set
    // to 1 and then 2, the value 1 is put back first, then what A was before the test.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first, it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first);
      }
    }
  }

 private:
  // nullopt means that the variable was not set, which differs from a saved empty string.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(DataDirPaths, JoinsFixedNamesAndTouchesNothing) {
  TempDir dir;
  // Two levels that do not exist, so that a folder created along the way would show up in the last
  // check.
  stdfs::path root = dir / "not" / "there";
  DataDirPaths p = data_dir_paths_new(root);
  EXPECT_EQ(p.root, root);
  EXPECT_EQ(p.identity, root / "identity.json");
  EXPECT_EQ(p.pairings, root / "pairings.json");
  EXPECT_EQ(p.peers, root / "peers.json");
  EXPECT_EQ(p.events, root / "events");
  EXPECT_EQ(p.blobs, root / "blobs");
  EXPECT_EQ(p.settings, root / "settings.json");
  EXPECT_EQ(p, data_dir_paths_new(root));
  EXPECT_FALSE(stdfs::exists(dir / "not"));
}

TEST(DataDirRoot, FollowsTheEnvironment) {
  std::string home_db;
  // The expected home for the case where HOME is unset as well: the folder in the user database.
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home_db = pw->pw_dir;
  // In the inputs nullptr stands for an unset variable and "" for one that is set but empty.
  struct Case {
    const char* appdata;
    const char* xdg;
    const char* home;
    const char* vyr_data_dir;
    std::string desktop;  // the desktop's root
    std::string cli;      // the command line's root
  };
  const std::string vyr = "/com.vyr.desktop/vyr";
  // The desktop takes APPDATA, then an absolute XDG_DATA_HOME, then HOME with .local/share, then
  // the user database. An empty APPDATA counts as unset and a relative XDG_DATA_HOME is passed
  // over. VYR_DATA_DIR changes the command line's root alone, and is used as it stands even when
  // empty: with "/a" and "/data" the desktop gets /a/com.vyr.desktop/vyr and the command line
  // /data.
  const Case cases[] = {
      {"/a", "/x", "/h", nullptr, "/a" + vyr, "/a" + vyr},
      {"/a", nullptr, nullptr, "/data", "/a" + vyr, "/data"},
      {"", "/x", "/h", "", "/x" + vyr, ""},  // an empty profile: relative to the working folder
      {"/a", nullptr, nullptr, "", "/a" + vyr, ""},
      {nullptr, "/x", "/h", nullptr, "/x" + vyr, "/x" + vyr},
      {nullptr, "relative", "/h", nullptr, "/h/.local/share" + vyr, "/h/.local/share" + vyr},
      {nullptr, nullptr, "/h", nullptr, "/h/.local/share" + vyr, "/h/.local/share" + vyr},
      {nullptr, nullptr, nullptr, nullptr, home_db + "/.local/share" + vyr,
       home_db + "/.local/share" + vyr},
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so each case starts from the real environment.
    EnvGuard env;
    env.set("APPDATA", c.appdata);
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    env.set("VYR_DATA_DIR", c.vyr_data_dir);
    auto desktop = desktop_data_dir();
    auto cli = cli_data_dir();
    ASSERT_TRUE(desktop && cli) << c.desktop;
    EXPECT_EQ(desktop->string(), c.desktop);
    EXPECT_EQ(cli->string(), c.cli);
  }
}

TEST(DataDirRoot, CreatedOwnerOnlyWithItsParents) {
  TempDir dir;
  // With a umask of 0 nothing is masked off, so the modes seen below come from the code under test
  // and not from the caller's umask.
  testing::UmaskGuard mask(0);
  stdfs::path root = dir / "a" / "b";
  ASSERT_TRUE(create_data_dir(root));
  EXPECT_EQ(mode_of(root), files::kOwnerOnlyDir);
  EXPECT_EQ(mode_of(dir / "a"), files::kOwnerOnlyDir);
  EXPECT_TRUE(create_data_dir(root));  // already there

  // The error names the folder it could not have, a file in its place or above it alike.
  write_text(dir / "file", "x");
  for (const stdfs::path& blocked : {dir / "file" / "root", dir / "file"}) {
    auto made = create_data_dir(blocked);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().render(), "create data dir " + blocked.string() + ": Not a directory");
  }
}

TEST(DataDirRoot, AnExistingRootIsNarrowedToItsOwnerNeverWidened) {
  // Each result is the old mode with the group and other bits cleared: 0750 becomes 0700, while
  // 0500 stays 0500 and does not gain the write bit.
  const std::pair<stdfs::perms, stdfs::perms> cases[] = {
      {stdfs::perms(0755), stdfs::perms(0700)}, {stdfs::perms(0777), stdfs::perms(0700)},
      {stdfs::perms(0750), stdfs::perms(0700)}, {stdfs::perms(0700), stdfs::perms(0700)},
      {stdfs::perms(0500), stdfs::perms(0500)},
  };
  for (const auto& [before, after] : cases) {
    TempDir dir;
    stdfs::create_directory(dir / "root");
    // Set explicitly, because the mode given by create_directory depends on the umask.
    stdfs::permissions(dir / "root", before);
    stdfs::permissions(dir.path(), stdfs::perms(0755));
    ASSERT_TRUE(create_data_dir(dir / "root"));
    EXPECT_EQ(mode_of(dir / "root"), after) << static_cast<int>(before);
    EXPECT_EQ(mode_of(dir.path()), stdfs::perms(0755));  // the parent is not the profile's
    stdfs::permissions(dir / "root", stdfs::perms(0700));
  }
}

TEST(DataDirRoot, OnlyStaleTemporaryFilesOfItsOwnSavesAreRemovedAtStartUp) {
  TempDir dir;
  const std::int64_t now = 1'800'000'000'000;
  // One millisecond past the age limit, so just old enough to be removed; `fresh` is a minute
  // short of the limit and must stay.
  const std::int64_t old = now - kStaleTempFileAgeMs - 1;
  const std::int64_t fresh = now - kStaleTempFileAgeMs + 60'000;
  const std::string hex = ".tmp-0123456789abcdef";
  struct Plant {
    std::string name;
    std::int64_t modified;
    bool removed;
  };
  std::vector<Plant> plants;
  // Each name is planted twice with different digits, once old and once fresh, so that age alone
  // decides between the two. The last entry is the name of a kept unreadable copy, whose temporary
  // files are swept too.
  for (const char* member :
       {"identity.json", "settings.json", "pairings.json", "peers.json", "desktop_prefs.json",
        "pear-seed.txt", "pear-public-key.txt", "peers.json.unreadable-1700000000000"}) {
    plants.push_back({member + hex, old, true});
    plants.push_back({std::string(member) + ".tmp-fedcba9876543210", fresh, false});
  }
  // All of these are old, so it is the name alone that saves them.
  for (const char* look_alike :
       {"notes.txt.tmp-0123456789abcdef",                   // not a file this program saves
        "identity.json.tmp-0123456789ABCDEF",               // upper-case digits
        "identity.json.tmp-0123456789abcde",                // too few digits
        "identity.json.tmp-0123456789abcdefa",              // too many
        "identity.json.tmp",                                // no digits
        "settings.json.unreadable-x.tmp-0123456789abcdef",  // not a kept copy's name
        "identity.json", "pairings.json.lock", "peers.json.unreadable-1700000000000"})
    plants.push_back({look_alike, old, false});
  for (const Plant& p : plants) {
    write_text(dir / p.name, "x");
    testing::set_modified_unix_ms(dir / p.name, p.modified);
  }
  // A folder and a link of a removable name stay, and so does what the link points at.
  stdfs::create_directory(dir / ("pairings.json" + std::string(".tmp-aaaaaaaaaaaaaaaa")));
  // The target is one of the old regular files planted above, so a check that followed the link
  // would take it for a removable file.
  stdfs::create_symlink(dir / "identity.json", dir / "peers.json.tmp-bbbbbbbbbbbbbbbb");
  stdfs::create_directory(dir / "events");
  write_text(dir / "events" / ("c.ndjson" + hex), "x");
  // Old as well, but one level down: the sweep must not touch it.
  testing::set_modified_unix_ms(dir / "events" / ("c.ndjson" + hex), old);

  // The removals are logged at debug level, so the filter has to let that level through for this
  // target before the sweep runs.
  log::set_filter(*log::parse_filter("info,vyr_core::data_dir=debug"));
  log::Capture cap;
  remove_stale_temp_files(dir.path(), now);
  log::set_filter(log::Filter{});
  std::vector<std::string> removed_logs;
  for (const Plant& p : plants) {
    EXPECT_EQ(stdfs::exists(dir / p.name), !p.removed) << p.name;
    if (p.removed)
      removed_logs.push_back("removed stale temporary file " + (dir / p.name).string());
  }
  EXPECT_TRUE(stdfs::is_directory(dir / "pairings.json.tmp-aaaaaaaaaaaaaaaa"));
  EXPECT_TRUE(stdfs::is_symlink(dir / "peers.json.tmp-bbbbbbbbbbbbbbbb"));
  EXPECT_TRUE(stdfs::exists(dir / "events" / ("c.ndjson" + hex)));
  auto logged = cap.texts("vyr_core::data_dir", log::Level::debug);
  // The order of a folder's entries is not specified, so both lists are sorted. Comparing them
  // whole also catches a removal that was logged twice or not expected.
  std::sort(logged.begin(), logged.end());
  std::sort(removed_logs.begin(), removed_logs.end());
  EXPECT_EQ(logged, removed_logs);
  EXPECT_TRUE(cap.texts("vyr_core::data_dir", log::Level::warn).empty());
}

TEST(DataDirRoot, AnEmptyRootIsTheWorkingFolder) {
  TempDir dir;
  // The working folder is shared by the whole process; it is saved here and put back before the
  // final check.
  const stdfs::path before = stdfs::current_path();
  stdfs::current_path(dir.path());
  write_text(dir / "settings.json.tmp-0123456789abcdef", "x");
  // A modification time of 0 is the epoch, which makes the file stale against the real clock used
  // below.
  testing::set_modified_unix_ms(dir / "settings.json.tmp-0123456789abcdef", 0);
  EXPECT_TRUE(create_data_dir(""));
  remove_stale_temp_files("", now_unix_ms());
  // Joined to an empty root, the path is just "settings.json", with no parent folder to create.
  EXPECT_TRUE(write_data_file(data_dir_paths_new("").settings, "{}"));
  stdfs::current_path(before);
  // One name left shows both that the stale file was removed and that the write left no temporary
  // file of its own.
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(Secrets, AreFortyFourBase64CharactersOfThirtyTwoFreshBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string s = generate_secret_b64();
    // 32 bytes make 11 groups of up to three, and 11 times 4 characters is 44. The last group
    // holds two bytes, hence the single '=' at the end.
    ASSERT_EQ(s.size(), 44u);
    EXPECT_EQ(s.back(), '=');
    EXPECT_EQ(
        s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
        std::string::npos);
    auto bytes = base64_decode(s);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 32u);
    seen.insert(s);
  }
  // A repeated secret would make the set smaller than the number of rounds.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuids, AreFreshLowerCaseVersionFour) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = new_uuid_v4();
    // 32 hexadecimal digits and 4 hyphens, in groups of 8, 4, 4, 4 and 12.
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-') << id;
      } else {
        EXPECT_NE(std::string_view("0123456789abcdef").find(id[k]), std::string_view::npos) << id;
      }
    }
    // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where the
    // variant's top bits 10 leave the digits 8, 9, a and b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(DataFiles, RewrittenWholeThroughATemporaryFile) {
  TempDir dir;
  stdfs::path p = dir / "sub" / "f.json";
  ASSERT_TRUE(write_data_file(p, "a much longer first version"));
  EXPECT_EQ(mode_of(dir / "sub"), files::kOwnerOnlyDir);
  // Shorter than the first version, so a write over the old bytes without truncation would leave a
  // tail behind.
  ASSERT_TRUE(write_data_file(p, "short"));
  EXPECT_EQ(read_text(p), "short");
  EXPECT_EQ(list_names(dir / "sub"), std::vector<std::string>{"f.json"});

  // A failed write leaves the old file: the temporary name is too long to be created.
  stdfs::path longest = dir / std::string(250, 'n');
  // 250 bytes fit the usual limit of 255 for a name, but a suffix such as ".tmp-" with 16 digits
  // brings it to 271.
  write_text(longest, "old");
  EXPECT_FALSE(write_data_file(longest, "new"));
  EXPECT_EQ(read_text(longest), "old");
}

TEST(DataFiles, AreOwnerOnlyWhateverTheyWereAndWhateverTheUmask) {
  TempDir dir;
  testing::UmaskGuard mask(0);
  // 0400 is the telling case: the old file is not writable, yet replacing it by a rename needs
  // write access to the folder alone. The others start wider than, or equal to, the wanted mode.
  for (int before : {0644, 0640, 0666, 0600, 0400}) {
    stdfs::path p = dir / fmt::format("{:o}.json", before);
    write_text(p, "old");
    stdfs::permissions(p, stdfs::perms(before));
    ASSERT_TRUE(write_data_file(p, "new"));
    EXPECT_EQ(mode_of(p), files::kOwnerOnlyFile) << before;
  }
  ASSERT_TRUE(write_data_file(dir / "sub" / "fresh.json", "x"));
  EXPECT_EQ(mode_of(dir / "sub" / "fresh.json"), files::kOwnerOnlyFile);
  EXPECT_EQ(mode_of(dir / "sub"), files::kOwnerOnlyDir);
}

TEST(DataFiles, ReadTellsAbsentFromUnreadable) {
  TempDir dir;
  auto absent = read_data_file(dir / "none.json");
  ASSERT_TRUE(absent);
  // Two layers: the outer result tells whether the read worked, the inner optional whether there
  // was a file. An absent file is a success without a value.
  EXPECT_FALSE(absent->has_value());
  write_text(dir / "empty.json", "");
  auto empty = read_data_file(dir / "empty.json");
  // An empty file does have a value, the empty string, and so stays distinct from an absent one.
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ(**empty, "");
  stdfs::create_directory(dir / "folder.json");
  // A folder can be opened but not read as a file, which makes it an error and not an absence.
  EXPECT_FALSE(read_data_file(dir / "folder.json"));
}

TEST(DataFiles, UnreadableCopyKeepsTheBytesAndHidesFoundStrings) {
  TempDir dir;
  stdfs::path p = dir / "pairings.json";
  log::Capture cap;
  // The quoted text contains an escaped quote, so hiding it must not stop at the first quote
  // character; otherwise the rest of the string would reach the log.
  Error why("invalid type: string \"s3cr\\\"et\", expected i64 at line 3 column 9");
  auto kept = keep_unreadable_copy(p, "{\"broken", why, "test::data_dir", "starting empty");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->parent_path(), dir.path());
  EXPECT_TRUE(kept->filename().string().starts_with("pairings.json.unreadable-"));
  EXPECT_EQ(read_text(*kept), "{\"broken");
  EXPECT_EQ(mode_of(*kept), files::kOwnerOnlyFile);
  auto warnings = cap.texts("test::data_dir", log::Level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  // The warning has the kind of value, "a string", where the error had the text itself, and keeps
  // the line and column.
  EXPECT_EQ(warnings[0], p.string() +
                             " is not valid: invalid type: a string, expected i64 at line 3 column "
                             "9; kept a copy as " +
                             kept->string() + "; starting empty");
}

// While the damage stays, each start reads the same bytes: one copy of them is kept, and
// the warning names it. Other damage gets a copy of its own, even within one millisecond.
TEST(DataFiles, UnreadableCopyIsKeptOncePerDamage) {
  TempDir dir;
  stdfs::path p = dir / "peers.json";
  log::Capture cap;
  const Error why("expected value at line 1 column 1");
  auto first = keep_unreadable_copy(p, "garbage", why, "test::data_dir", "starting empty");
  auto again = keep_unreadable_copy(p, "garbage", why, "test::data_dir", "starting empty");
  auto other = keep_unreadable_copy(p, "garbage!", why, "test::data_dir", "starting empty");
  ASSERT_TRUE(first && again && other);
  EXPECT_EQ(*again, *first);
  EXPECT_NE(*other, *first);
  // `p` itself was never written, so the two names are the two copies.
  EXPECT_EQ(list_names(dir.path()).size(), 2u);
  EXPECT_EQ(read_text(*first), "garbage");
  EXPECT_EQ(read_text(*other), "garbage!");
  auto warnings = cap.texts("test::data_dir", log::Level::warn);
  // The repeated call warns as well, though it makes no new copy; its wording says that the copy
  // "is kept" instead of "kept a copy".
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[1], p.string() +
                             " is not valid: expected value at line 1 column 1; its copy "
                             "is kept as " +
                             first->string() + "; starting empty");
}

TEST(DataFiles, AnUnreadableFileIsMovedOutOfTheWay) {
  TempDir dir;
  log::Capture cap;
  // A regular file is moved aside whole.
  write_text(dir / "peers.json", "content");
  EXPECT_TRUE(set_aside_unreadable(dir / "peers.json", Error("Permission denied"), "test::data_dir",
                                   "starting empty"));
  auto names = list_names(dir.path());
  // A single name means that the file was renamed, not copied: the original is no longer there.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("peers.json.unreadable-"));
  EXPECT_EQ(read_text(dir / names[0]), "content");
  // A folder stays where it is; the caller learns that it is still in the way.
  stdfs::create_directory(dir / "identity.json");
  EXPECT_FALSE(
      set_aside_unreadable(dir / "identity.json", Error("Is a directory"), "test::data_dir", "x"));
  EXPECT_TRUE(stdfs::is_directory(dir / "identity.json"));
  // Both calls warn, the one that moved the file and the one that had to leave the folder in
  // place.
  EXPECT_EQ(cap.texts("test::data_dir", log::Level::warn).size(), 2u);
}

}  // namespace
}  // namespace vyr_core
