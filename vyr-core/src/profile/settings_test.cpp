/*
 * Checks how the settings record is read, defaulted, written and recovered. One table drives the
 * text reader and sends each refused text through the file loader too, where the refusal has to
 * become the whole default record plus a kept copy. A second table drives the reader of parsed
 * values, whose wording differs in places. The file tests work in temporary directories and judge
 * the outcome by the directory's names and bytes as well as by the returned record.
 */
#include "profile/settings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/read.h"
#include "log.h"
#include "profile/identity.h"
#include "temp_dir.h"

namespace vyr_core {
namespace {

using testing::list_names;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The error of a failed read without its position suffix, or "ok".
template <class T>
std::string error_of(const Result<T>& r) {
  // The success case comes first because error() is only meaningful on a failed result.
  if (r) return "ok";
  std::string e = r.error().render();
  // When the text holds no position, find gives npos and substr keeps the whole message, so the
  // same helper serves the errors of the text reader and of the value reader.
  return e.substr(0, e.find(" at line "));
}

TEST(AppSettings, DefaultsUseTheHostName) {
  // The expected values are written out as literals, so changing a default constant in the header
  // fails here instead of passing unnoticed.
  AppSettings d = default_app_settings();
  EXPECT_EQ(d.port, 8765);
  EXPECT_EQ(d.deviceName, default_device_name());
  EXPECT_EQ(d.theme, "system");
  EXPECT_FALSE(d.discoverable);
  EXPECT_EQ(d.accent, "purple");
  EXPECT_FALSE(d.transcriptionEnabled);
  EXPECT_EQ(d.syncTransportMode, SyncTransportMode::localOnly);
  // 100 * 1024 * 1024 bytes.
  EXPECT_EQ(d.automaticFileDownloadLimitBytes, 104857600u);
}

TEST(AppSettings, FileIsPrettyInKeyOrder) {
  TempDir dir;
  // Every member differs from its default, so a key lost in writing or reading would show in the
  // round trip. The empty theme has to stay empty and not fall back to "system", and the limit is
  // 2^64 - 1, which a signed integer or a double could not carry exactly.
  AppSettings s{.port = 9000,
                .deviceName = "Büro/PC",
                .theme = "",
                .discoverable = true,
                .accent = "teal",
                .transcriptionEnabled = true,
                .syncTransportMode = SyncTransportMode::pearPreferred,
                .automaticFileDownloadLimitBytes = 18446744073709551615u};
  // The folder "d" does not exist yet, so the save has to create it.
  ASSERT_TRUE(save_app_settings(dir / "d" / "settings.json", s));
  // The slash and the "ü" are written unescaped, and no line break follows the closing brace.
  EXPECT_EQ(read_text(dir / "d" / "settings.json"),
            "{\n"
            "  \"port\": 9000,\n"
            "  \"deviceName\": \"Büro/PC\",\n"
            "  \"theme\": \"\",\n"
            "  \"discoverable\": true,\n"
            "  \"accent\": \"teal\",\n"
            "  \"transcriptionEnabled\": true,\n"
            "  \"syncTransportMode\": \"pearPreferred\",\n"
            "  \"automaticFileDownloadLimitBytes\": 18446744073709551615\n"
            "}");
  auto back = load_app_settings(dir / "d" / "settings.json");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  EXPECT_EQ(app_settings_write_json(s),
            R"({"port":9000,"deviceName":"Büro/PC","theme":"","discoverable":true,)"
            R"("accent":"teal","transcriptionEnabled":true,"syncTransportMode":"pearPreferred",)"
            R"("automaticFileDownloadLimitBytes":18446744073709551615})");
}

TEST(AppSettings, TextsReadOrFailWhole) {
  struct Case {
    std::string text;
    std::string error;  // "ok" when it reads
    // Compared only when the text reads; the failing rows leave it at its default.
    AppSettings want{};
  };
  // Members not named keep their in-class defaults, which is what the reader must supply for the
  // missing keys.
  const AppSettings minimal{.port = 1, .deviceName = "n"};
  AppSettings pear = minimal;
  pear.syncTransportMode = SyncTransportMode::pearOnly;
  AppSettings limits = minimal;
  limits.automaticFileDownloadLimitBytes = 0;
  // The accepted rows cover reordered and unknown keys, surrounding white space, an array that
  // stops after the two required values, and a mode given as a map with a null value. Among the
  // refused ones, 70000 is a well-formed integer beyond the u16 limit of 65535, while 8765.0 is
  // refused for its type although its value is whole. 18446744073709551616 is 2^64, one past u64,
  // so it is reported as a floating point number. With both required keys missing, `port` is named
  // because it comes first in the record.
  const Case cases[] = {
      {R"({"port":1,"deviceName":"n"})", "ok", minimal},
      {"\n {\"deviceName\":\"n\", \"other\":[{}], \"port\":1}\r\n\t ", "ok", minimal},
      {R"([1,"n"])", "ok", minimal},
      {R"({"port":1,"deviceName":"n","syncTransportMode":{"pearOnly":null}})", "ok", pear},
      {R"({"port":1,"deviceName":"n","syncTransportMode":"pearOnly"})", "ok", pear},
      {R"({"port":1,"deviceName":"n","automaticFileDownloadLimitBytes":0})", "ok", limits},
      {R"({"deviceName":"n"})", "missing field `port`"},
      {R"({})", "missing field `port`"},
      {R"({"port":1})", "missing field `deviceName`"},
      {R"([1])", "invalid length 1, expected struct AppSettings with 8 elements"},
      {R"([])", "invalid length 0, expected struct AppSettings with 8 elements"},
      {R"([1,"n","t",false,"a",false,"localOnly",0,9])", "trailing characters"},
      {R"({"port":70000,"deviceName":"n"})", "invalid value: integer `70000`, expected u16"},
      {R"({"port":-1,"deviceName":"n"})", "invalid value: integer `-1`, expected u16"},
      {R"({"port":8765.5,"deviceName":"n"})",
       "invalid type: floating point `8765.5`, expected u16"},
      {R"({"port":8765.0,"deviceName":"n"})",
       "invalid type: floating point `8765.0`, expected u16"},
      {R"({"port":8.765e3,"deviceName":"n"})",
       "invalid type: floating point `8765.0`, expected u16"},
      {R"({"port":1,"deviceName":"n","theme":null})", "invalid type: null, expected a string"},
      {R"({"port":1,"deviceName":"n","discoverable":null})",
       "invalid type: null, expected a boolean"},
      {R"({"port":1,"port":1,"deviceName":"n"})", "duplicate field `port`"},
      {R"({"port":1,"deviceName":"n","syncTransportMode":"PearOnly"})",
       "unknown variant `PearOnly`, expected one of `localOnly`, `pearOnly`, `localPreferred`, "
       "`pearPreferred`"},
      {R"({"port":1,"deviceName":"n","syncTransportMode":{"pearOnly":1}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"port":1,"deviceName":"n","automaticFileDownloadLimitBytes":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"\xEF\xBB\xBF{\"port\":1,\"deviceName\":\"n\"}", "expected value"},
      {R"({"port":1,"deviceName":"n"}x)", "trailing characters"},
  };
  for (const Case& c : cases) {
    auto s = app_settings_from_json_str(c.text);
    EXPECT_EQ(error_of(s), c.error) << c.text;
    // The expectation above does not stop the test, so the result is tested again before it is
    // dereferenced.
    if (s && c.error == "ok") {
      EXPECT_EQ(*s, c.want) << c.text;
    }
    if (c.error != "ok") {
      // A file with any fault gives the whole default record, its device name included,
      // and its bytes are kept.
      TempDir dir;
      // The directory is new for each row, so the count of two names below can only come from this
      // one load.
      write_text(dir / "settings.json", c.text);
      auto loaded = load_app_settings(dir / "settings.json");
      ASSERT_TRUE(loaded);
      EXPECT_EQ(*loaded, default_app_settings()) << c.text;
      // Loading copies the damaged file and leaves the original in place; only a later save
      // replaces it.
      EXPECT_EQ(read_text(dir / "settings.json"), c.text);
      const auto names = list_names(dir.path());
      // Stops here if there is no copy, since names[1] would be out of range. The index relies on
      // "settings.json" being listed before the longer name that begins with it.
      ASSERT_EQ(names.size(), 2u) << c.text;
      EXPECT_EQ(read_text(dir / names[1]), c.text);
    }
  }
}

TEST(AppSettings, ReadFromTheInterfaceValue) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The nine-element array is refused by its length here, where the text reader says "trailing
  // characters" for the same input. 65536 is the first integer that no longer fits the port. An
  // empty map and a number show the two ways a mode can have the wrong shape.
  const Case cases[] = {
      {R"({"port":1,"deviceName":"n","syncTransportMode":"localPreferred"})", "ok"},
      {R"({"theme":"dark"})", "missing field `port`"},
      {R"({"port":1})", "missing field `deviceName`"},
      {R"({"port":65536,"deviceName":"n"})", "invalid value: integer `65536`, expected u16"},
      {R"({"port":1,"deviceName":"n","syncTransportMode":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"port":1,"deviceName":"n","syncTransportMode":3})",
       "invalid type: integer `3`, expected string or map"},
      {R"([1,"n","t",false,"a",false,"localOnly",0,9])",
       "invalid length 9, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    // Parsing has to succeed first, so that the error compared below comes from the record reader
    // and not from JSON syntax.
    auto v = json::parse_json(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(error_of(app_settings_from_json_value(*v)), c.error) << c.text;
  }
  // The table compares only errors, so the mode that was read is checked separately.
  auto v = json::parse_json(R"({"port":1,"deviceName":"n","syncTransportMode":"localPreferred"})");
  EXPECT_EQ(app_settings_from_json_value(*v)->syncTransportMode, SyncTransportMode::localPreferred);
}

TEST(AppSettings, MissingAndEmptyFilesGiveDefaultsAndStayAsTheyAre) {
  TempDir dir;
  // The second pass would notice a first load that had written something; the listing after the
  // loop confirms that no file was created.
  for (int i = 0; i < 2; ++i) {
    auto s = load_app_settings(dir / "settings.json");
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, default_app_settings());
  }
  EXPECT_TRUE(list_names(dir.path()).empty());
  // An empty file counts as having no settings, so it gives the defaults as an absent one does.
  write_text(dir / "settings.json", "");
  EXPECT_EQ(load_app_settings(dir / "settings.json"), default_app_settings());
  // A directory exists but cannot be read as a file, which is the case where loading returns an
  // error instead of the defaults.
  std::filesystem::create_directory(dir / "folder");
  EXPECT_FALSE(load_app_settings(dir / "folder"));
}

// A settings file cut short or overwritten with garbage: the defaults are used, and the
// user's port and name survive the save that follows in one copy, kept with a warning,
// however many starts read the damage first.
TEST(AppSettings, DamagedFileIsKeptOnceBeforeTheDefaultsReplaceIt) {
  const std::string saved = "{\n  \"port\": 9000,\n  \"deviceName\": \"Büro\"\n}";
  // Dropping the last three characters removes the closing quote, the line break and the brace, so
  // the text ends inside the device name. The second sample needs its explicit length of 3,
  // because a plain C string would end at the first zero byte.
  for (const std::string& damaged :
       {saved.substr(0, saved.size() - 3), std::string("\0\0\x01", 3)}) {
    TempDir dir;
    const std::filesystem::path path = dir / "settings.json";
    write_text(path, damaged);
    log::Capture cap;
    // Each pass stands for one start of the application that finds the same damage.
    for (int start = 0; start < 3; ++start) {
      auto loaded = load_app_settings(path);
      ASSERT_TRUE(loaded);
      EXPECT_EQ(*loaded, default_app_settings());
    }
    // Three loads leave two names, the original and a single copy, so a repeated load must
    // recognise that these bytes have been kept already.
    const auto names = list_names(dir.path());
    ASSERT_EQ(names.size(), 2u);
    ASSERT_TRUE(names[1].starts_with("settings.json.unreadable-")) << names[1];
    EXPECT_EQ(read_text(dir / names[1]), damaged);
    // The warning is repeated on every load even though the copy is made once.
    const auto warnings = cap.texts(kSettingsLogTarget, log::Level::warn);
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_TRUE(warnings[0].starts_with(path.string() + " is not valid: ")) << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with("; kept a copy as " + (dir / names[1]).string() +
                                      "; using the default settings"))
        << warnings[0];

    // This is the step that overwrites the damaged original. The unchanged listing shows that the
    // save neither removes the copy nor leaves another file behind.
    ASSERT_TRUE(save_app_settings(path, default_app_settings()));
    EXPECT_EQ(list_names(dir.path()), names);
    EXPECT_EQ(read_text(dir / names[1]), damaged);
  }
}

TEST(SyncTransportMode, NamesAreExact) {
  // Going from mode to name and back catches a name list that no longer has one distinct entry per
  // enumerator; the literal check after the loop also ties the last name to its position.
  for (auto m : {SyncTransportMode::localOnly, SyncTransportMode::pearOnly,
                 SyncTransportMode::localPreferred, SyncTransportMode::pearPreferred}) {
    EXPECT_EQ(sync_transport_mode_from_name(sync_transport_mode_name(m)), m);
  }
  EXPECT_EQ(sync_transport_mode_name(SyncTransportMode::pearPreferred), "pearPreferred");
  // Differs from a valid name only in the case of its first letter.
  EXPECT_FALSE(sync_transport_mode_from_name("LocalOnly"));
}

}  // namespace
}  // namespace vyr_core
