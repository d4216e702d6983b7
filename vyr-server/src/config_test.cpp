/*
 * Pins down how the server's settings are read from TOML, by writing small files into a temporary
 * folder and comparing the result with the defaults. The fixture makes that same folder the
 * application data folder, so the default paths can be predicted exactly. Most tests call
 * read_server_config_file directly; load_server_config is used where a missing or unreadable file
 * matters, because it turns a missing one into defaults plus a warning. The last tests need no
 * file and check rules applied to a finished Config: the Pear paths and the download limit.
 */
#include "config.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "log.h"
#include "temp_dir.h"

namespace vyr_server {
namespace {

using vyr_core::testing::TempDir;
using vyr_core::testing::write_text;
namespace stdfs = std::filesystem;

// The application data folder is $APPDATA when set: tests point it at their own folder.
class ConfigTest : public ::testing::Test {
 protected:
  // The variable belongs to the whole process, so it is set anew for each test. TearDown removes
  // it while dir still exists, since googletest destroys the fixture's members only afterwards.
  void SetUp() override { ::setenv("APPDATA", dir.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("APPDATA"); }
  TempDir dir;
};

TEST_F(ConfigTest, DefaultsLiveUnderTheApplicationDataFolder) {
  const Config c = default_server_config();
  EXPECT_EQ(c.port, 8765);
  EXPECT_EQ(c.data_dir, dir.path() / "vyr-server" / "data");
  EXPECT_EQ(default_server_config_path(), dir.path() / "vyr-server" / "config.toml");
  EXPECT_TRUE(c.device_name.ends_with(" (vyr-server)")) << c.device_name;
  EXPECT_FALSE(c.discoverable);
  EXPECT_FALSE(c.transcription_enabled);
  EXPECT_EQ(c.sync_transport_mode, SyncTransportMode::localOnly);
  EXPECT_EQ(c.automatic_file_download_limit_mb, 100u);
  // One optional path holding a value is enough to make this expression true, so the check needs
  // all three to be unset.
  EXPECT_FALSE(c.whisper_dir || c.pear_runtime_path || c.pear_bundle_path);
}

TEST_F(ConfigTest, TextsBecomeRecords) {
  struct Case {
    std::string toml;
    std::function<void(Config&)> expect;  // applied to the defaults
  };
  // Ports 0 and 65535 are the two ends of the accepted range. The `port = 1` inside [extra] must
  // not reach the top-level port, which stays at its default. A limit of 5000 is kept as written,
  // because the cap is applied only when the limit is turned into bytes. The relative data_dir is
  // likewise kept as text and not resolved.
  const Case cases[] = {
      {"", [](Config&) {}},
      {"port = 9000", [](Config& c) { c.port = 9000; }},
      {"port = 0", [](Config& c) { c.port = 0; }},
      {"port = 65535", [](Config& c) { c.port = 65535; }},
      {"colour = 'blue'\n[extra]\nport = 1\nx = [1, 2]", [](Config&) {}},
      {"automatic_file_download_limit_mb = 5000",
       [](Config& c) { c.automatic_file_download_limit_mb = 5000; }},
      {"device_name = 'Attic'\ndata_dir = 'rel/data'\nwhisper_dir = '/w'\n"
       "discoverable = true\ntranscription_enabled = true\n"
       "sync_transport_mode = 'pearPreferred'\npear_runtime_path = '/r'\n"
       "pear_bundle_path = '/b'",
       [](Config& c) {
         c.device_name = "Attic";
         c.data_dir = "rel/data";
         c.whisper_dir = "/w";
         c.discoverable = true;
         c.transcription_enabled = true;
         c.sync_transport_mode = SyncTransportMode::pearPreferred;
         c.pear_runtime_path = "/r";
         c.pear_bundle_path = "/b";
       }},
  };
  for (const Case& c : cases) {
    write_text(dir / "config.toml", c.toml);
    auto loaded = read_server_config_file(dir / "config.toml");
    ASSERT_TRUE(loaded) << c.toml << ": " << loaded.error().render();
    // Each case starts from fresh defaults and changes only the keys it names, so comparing whole
    // records also proves that the other settings were left alone.
    Config want = default_server_config();
    c.expect(want);
    EXPECT_EQ(*loaded, want) << c.toml;
  }
}

TEST_F(ConfigTest, BadTextsFailWithThePositionOfTheFault) {
  struct Case {
    std::string toml;
    std::string message;  // after "parse config <path>: "
  };
  const Case cases[] = {
      {"port = 70000", "invalid value 70000 for `port`: expected 0..65535 at line 1, column 8"},
      {"port = -1", "invalid value -1 for `port`: expected 0..65535 at line 1, column 8"},
      {"\nport = '1'", "invalid type for `port`: expected an integer at line 2, column 8"},
      {"discoverable = 1",
       "invalid type for `discoverable`: expected a boolean at line 1, column 16"},
      {"automatic_file_download_limit_mb = -5",
       "invalid value -5 for `automatic_file_download_limit_mb`: expected "
       "0..9223372036854775807 at line 1, column 36"},
      {"data_dir = 3", "invalid type for `data_dir`: expected a string at line 1, column 12"},
  };
  for (const Case& c : cases) {
    write_text(dir / "config.toml", c.toml);
    auto loaded = read_server_config_file(dir / "config.toml");
    ASSERT_FALSE(loaded) << c.toml;
    EXPECT_EQ(loaded.error().render(),
              "parse config " + (dir / "config.toml").string() + ": " + c.message);
  }
  // Syntax errors and mode names carry the reader's own text; only the frame is fixed.
  for (std::string toml :
       {"port = = 1", "sync_transport_mode = 'LocalOnly'", "port = 1\nport = 2"}) {
    // The three texts are a syntax error, a mode name refused for its capital L, and a key given
    // twice.
    write_text(dir / "config.toml", toml);
    auto loaded = read_server_config_file(dir / "config.toml");
    ASSERT_FALSE(loaded) << toml;
    EXPECT_TRUE(loaded.error().render().starts_with("parse config " +
                                                    (dir / "config.toml").string() + ": "))
        << loaded.error().render();
    EXPECT_NE(loaded.error().render().find("line "), std::string::npos) << loaded.error().render();
  }
}

TEST_F(ConfigTest, UnreadableFilesAreReadErrors) {
  // A folder exists but has no text to read, so it must fail instead of passing for a missing
  // file.
  stdfs::create_directory(dir / "folder.toml");
  auto folder = load_server_config(dir / "folder.toml");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "read config " + (dir / "folder.toml").string());

  // In UTF-8 the byte E9 opens a three-byte sequence, but a quote follows it, so the text is
  // invalid. That counts as a failure to read, not to parse, and the message therefore starts with
  // "read config".
  write_text(dir / "latin1.toml", "device_name = \"caf\xE9\"");
  auto latin1 = read_server_config_file(dir / "latin1.toml");
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().message(), "read config " + (dir / "latin1.toml").string());
}

TEST_F(ConfigTest, OnlyAMissingFileMeansDefaults) {
  vyr_core::log::Capture cap;
  write_text(dir / "file", "");
  // The second path goes through a regular file as if it were a folder. The system reports that
  // differently from an absent name, yet both mean that there is no config.
  for (const stdfs::path& p : {dir / "absent.toml", dir / "file" / "config.toml"}) {
    auto loaded = load_server_config(p);
    ASSERT_TRUE(loaded) << p;
    EXPECT_EQ(*loaded, default_server_config());
  }
  // One warning is expected for each of the two paths, so the fallback is never silent.
  const auto warnings = cap.texts("vyr_server", vyr_core::log::Level::warn);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "no config at " + (dir / "absent.toml").string() +
                             " — using defaults (data_dir " +
                             (dir / "vyr-server" / "data").string() + "). Write one to customize.");
  // Falling back to defaults must not create the file.
  EXPECT_FALSE(stdfs::exists(dir / "absent.toml"));

  // A path through a loop of links cannot be looked at: an error, not the defaults.
  stdfs::create_symlink(dir / "loop", dir / "loop");
  auto looped = load_server_config(dir / "loop" / "config.toml");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().message(), "read config " + (dir / "loop" / "config.toml").string());
}

// A misspelt key would leave its setting at the default: each unknown key is named with its
// line, and everything else is read as before.
TEST_F(ConfigTest, UnknownKeysAreWarnedAboutWithTheirLine) {
  vyr_core::log::Capture cap;
  const stdfs::path file = dir / "config.toml";
  write_text(file, "port = 18811\nprot = 18812\n\"data dir\" = \"x\"\n[pear]\nruntime = \"r\"\n");
  auto loaded = read_server_config_file(file);
  ASSERT_TRUE(loaded) << loaded.error().render();
  EXPECT_EQ(loaded->port, 18811);
  const std::string at = "config " + file.string() + ": unknown key ";
  EXPECT_EQ(cap.texts("vyr_server", vyr_core::log::Level::warn),
            (std::vector<std::string>{at + "`prot` at line 2 is ignored",
                                      at + "`data dir` at line 3 is ignored",
                                      at + "`pear` at line 4 is ignored"}));
}

TEST_F(ConfigTest, PearPathsAreCheckedRuntimeFirst) {
  // Both paths start unset, so the first error shows which one is checked first; setting the
  // runtime path then brings out the error for the bundle.
  Config c = default_server_config();
  EXPECT_EQ(validate_server_pear_paths(c).error().render(),
            "pear_runtime_path is required when Pear transport is enabled");
  c.pear_runtime_path = "/r";
  EXPECT_EQ(validate_server_pear_paths(c).error().render(),
            "pear_bundle_path is required when Pear transport is enabled");
  c.pear_bundle_path = "/b";
  EXPECT_EQ(*validate_server_pear_paths(c), (std::pair<stdfs::path, stdfs::path>{"/r", "/b"}));
}

TEST_F(ConfigTest, DownloadLimitIsCappedAtOneGibibyte) {
  Config c = default_server_config();
  // A mebibyte is 1,048,576 bytes, so 100 gives 104,857,600 and 1024 lands exactly on the cap.
  // 5000 would give 5,242,880,000 and is cut to the cap, while 0 stays 0 and does not mean
  // unlimited. The first pair spells out its type because the bare braces after it offer nothing
  // to deduce from.
  for (auto [mb, bytes] : {std::pair<std::uint64_t, std::uint64_t>{0, 0},
                           {100, 104'857'600},
                           {1024, 1'073'741'824},
                           {5000, 1'073'741'824}}) {
    c.automatic_file_download_limit_mb = mb;
    EXPECT_EQ(automatic_file_download_limit_bytes(c), bytes) << mb;
  }
}

}  // namespace
}  // namespace vyr_server
