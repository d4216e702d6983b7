/*
 * Checks the data folder's paths, its roots, the random values and the file handling, using real
 * files in a TempDir that each test creates for itself. The environment test changes process-wide
 * variables through EnvGuard, whose destructor puts them back even when an ASSERT returns early.
 * Tests that look at warnings create a log::Capture before the call under test, then read what it
 * caught by target and level. File modes are compared exactly, so an extra permission bit fails a
 * test as surely as a missing one.
 */
#include "data_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base64.h"
#include "log.h"
#include "temp_dir.h"

namespace vyr_core {
namespace {

using testing::list_names;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Follows symbolic links, and the result includes the set-id and sticky bits besides the read,
// write and execute ones.
stdfs::perms mode_of(const stdfs::path& p) { return stdfs::status(p).permissions(); }

// Sets or unsets environment variables for one test and restores them after it.
class EnvGuard {
 public:
  // A null value unsets the variable. The name is kept as a pointer, so it must outlive the guard,
  // as string literals do.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The old value is copied because setenv may invalidate what getenv returned. nullopt means
    // the variable was unset, which differs from set but empty.
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    // Restores in reverse, so a name set twice ends at its oldest value: with "o" before, then "a"
    // and "b", the saved list is o, a, and the last restore writes o.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first, it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first);
      }
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(DataDirPaths, JoinsFixedNamesAndTouchesNothing) {
  TempDir dir;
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
  // Even the first missing folder was not created, so building the paths has no effect on disk.
  EXPECT_FALSE(stdfs::exists(dir / "not"));
}

TEST(DataDirRoot, FollowsTheEnvironment) {
  std::string home_db;
  // The home folder from the user database is what the last case expects when HOME is unset too.
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home_db = pw->pw_dir;
  struct Case {
    const char* appdata;
    const char* xdg;
    const char* home;
    const char* vyr_data_dir;
    std::string desktop;  // the desktop's root
    std::string cli;      // the command line's root
  };
  const std::string vyr = "/com.vyr.desktop/vyr";
  // The rows show the order of choice: a non-empty APPDATA, then an absolute XDG_DATA_HOME, then
  // .local/share under HOME, then the same under the user database's home. VYR_DATA_DIR changes
  // the command line's root alone, and an empty one changes nothing.
  const Case cases[] = {
      {"/a", "/x", "/h", nullptr, "/a" + vyr, "/a" + vyr},
      {"/a", nullptr, nullptr, "/data", "/a" + vyr, "/data"},
      {"", "/x", "/h", "", "/x" + vyr, "/x" + vyr},
      {nullptr, "/x", "/h", nullptr, "/x" + vyr, "/x" + vyr},
      {nullptr, "relative", "/h", nullptr, "/h/.local/share" + vyr, "/h/.local/share" + vyr},
      {nullptr, nullptr, "/h", nullptr, "/h/.local/share" + vyr, "/h/.local/share" + vyr},
      {nullptr, nullptr, nullptr, nullptr, home_db + "/.local/share" + vyr,
       home_db + "/.local/share" + vyr},
  };
  for (const Case& c : cases) {
    // Built anew for each case, and all four variables are set or unset, so neither the machine's
    // environment nor the previous row affects the result.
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
  stdfs::path root = dir / "a" / "b";
  ASSERT_TRUE(create_data_dir(root));
  EXPECT_EQ(mode_of(root), files::kOwnerOnlyDir);
  // The parent made on the way gets the same mode as the root itself.
  EXPECT_EQ(mode_of(dir / "a"), files::kOwnerOnlyDir);
  EXPECT_TRUE(create_data_dir(root));  // already there

  write_text(dir / "file", "x");
  // A regular file in the middle of the path cannot hold a folder, so creation must report an
  // error.
  EXPECT_FALSE(create_data_dir(dir / "file" / "root"));
}

TEST(Secrets, AreFortyFourBase64CharactersOfThirtyTwoFreshBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string s = generate_secret_b64();
    // Base64 turns 3 bytes into 4 characters: 32 bytes are ten full groups, 40 characters, plus 2
    // bytes left over that give 3 characters and one "=".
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
  // The set drops duplicates, so a single repeated secret would leave fewer than 64.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuids, AreFreshLowerCaseVersionFour) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-') << id;
      } else {
        EXPECT_NE(std::string_view("0123456789abcdef").find(id[k]), std::string_view::npos) << id;
      }
    }
    // Index 14 is the version digit. Index 19 carries the variant, whose top two bits are 10,
    // which leaves 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(DataFiles, RewrittenWholeThroughATemporaryFile) {
  TempDir dir;
  stdfs::path p = dir / "sub" / "f.json";
  ASSERT_TRUE(write_data_file(p, "a much longer first version", FileSecrecy::kPlain));
  EXPECT_EQ(mode_of(dir / "sub"), files::kOwnerOnlyDir);
  // The second text is shorter, so an overwrite in place would leave the tail of the first one
  // behind.
  ASSERT_TRUE(write_data_file(p, "short", FileSecrecy::kPlain));
  EXPECT_EQ(read_text(p), "short");
  // The target is the only name left, so no temporary file remains after a successful write.
  EXPECT_EQ(list_names(dir / "sub"), std::vector<std::string>{"f.json"});

  // A failed write leaves the old file: the temporary name is too long to be created.
  stdfs::path longest = dir / std::string(250, 'n');
  write_text(longest, "old");
  // A 250-character name still fits the usual limit of 255 bytes, so the target can exist while a
  // temporary name with a longer suffix cannot.
  EXPECT_FALSE(write_data_file(longest, "new", FileSecrecy::kPlain));
  EXPECT_EQ(read_text(longest), "old");
}

TEST(DataFiles, SecretFilesAreOwnerOnlyWhateverTheyWere) {
  TempDir dir;
  stdfs::path secret = dir / "secret.json";
  stdfs::path plain = dir / "plain.json";
  write_text(secret, "old");
  write_text(plain, "old");
  stdfs::permissions(secret, stdfs::perms(0644));
  stdfs::permissions(plain, stdfs::perms(0640));
  ASSERT_TRUE(write_data_file(secret, "new", FileSecrecy::kSecret));
  ASSERT_TRUE(write_data_file(plain, "new", FileSecrecy::kPlain));
  // The secret file is tightened from 0644 to 0600, while the plain one keeps its 0640.
  EXPECT_EQ(mode_of(secret), files::kOwnerOnlyFile);
  EXPECT_EQ(mode_of(plain), stdfs::perms(0640));

  // A secret file that did not exist before gets the owner-only mode too.
  ASSERT_TRUE(write_data_file(dir / "fresh.json", "x", FileSecrecy::kSecret));
  EXPECT_EQ(mode_of(dir / "fresh.json"), files::kOwnerOnlyFile);
}

TEST(DataFiles, ReadTellsAbsentFromUnreadable) {
  TempDir dir;
  auto absent = read_data_file(dir / "none.json");
  // Two layers: the outer result says whether the read worked, the inner optional whether there
  // was a file. An empty file is therefore a present, empty string.
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  write_text(dir / "empty.json", "");
  auto empty = read_data_file(dir / "empty.json");
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ(**empty, "");
  stdfs::create_directory(dir / "folder.json");
  // A folder does exist, so it is an error and not an absent file.
  EXPECT_FALSE(read_data_file(dir / "folder.json"));
}

TEST(DataFiles, UnreadableCopyKeepsTheBytesAndHidesFoundStrings) {
  TempDir dir;
  stdfs::path p = dir / "pairings.json";
  log::Capture cap;
  // The quoted string contains an escaped quote, so redaction that stopped at the first quote mark
  // would leak its end into the log.
  Error why("invalid type: string \"s3cr\\\"et\", expected i64 at line 3 column 9");
  auto kept = keep_unreadable_copy(p, "{\"broken", why, "test::data_dir", "starting empty",
                                   FileSecrecy::kSecret);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->parent_path(), dir.path());
  EXPECT_TRUE(kept->filename().string().starts_with("pairings.json.unreadable-"));
  EXPECT_EQ(read_text(*kept), "{\"broken");
  EXPECT_EQ(mode_of(*kept), files::kOwnerOnlyFile);
  auto warnings = cap.texts("test::data_dir", log::Level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  // Comparing the whole line proves that the quoted text is gone while the expected type and the
  // position remain.
  EXPECT_EQ(warnings[0], p.string() +
                             " is not valid: invalid type: a string, expected i64 at line 3 column "
                             "9; kept a copy as " +
                             kept->string() + "; starting empty");
}

TEST(DataFiles, AnUnreadableFileIsMovedOutOfTheWay) {
  TempDir dir;
  log::Capture cap;
  // A regular file is moved aside whole.
  write_text(dir / "peers.json", "content");
  EXPECT_TRUE(set_aside_unreadable(dir / "peers.json", Error("Permission denied"), "test::data_dir",
                                   "starting empty"));
  auto names = list_names(dir.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("peers.json.unreadable-"));
  EXPECT_EQ(read_text(dir / names[0]), "content");
  // A folder stays where it is; the caller learns that it is still in the way.
  stdfs::create_directory(dir / "identity.json");
  EXPECT_FALSE(
      set_aside_unreadable(dir / "identity.json", Error("Is a directory"), "test::data_dir", "x"));
  EXPECT_TRUE(stdfs::is_directory(dir / "identity.json"));
  // One warning for each call, whether or not the file could be moved.
  EXPECT_EQ(cap.texts("test::data_dir", log::Level::warn).size(), 2u);
}

}  // namespace
}  // namespace vyr_core
