/*
 * Pins how preferences are read from text and from a parsed value, how they are saved, and what a
 * load gives when the file is no use. The expected records turn on one asymmetry: a readable text
 * without the sync key turns sync on, while a default record has it off. The file tests each work
 * in a temporary directory. Loading takes launchOnStartup from the platform, so their comparisons
 * hold only where no start-up entry is enabled.
 */
#include "app/desktop_prefs.h"

#include <string>

#include <gtest/gtest.h>

#include "json/read.h"
#include "temp_dir.h"

namespace vyr_core {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// What a readable text without keys gives: the defaults, but sync on.
DesktopPrefs missing_key_defaults() {
  DesktopPrefs p;
  p.syncServerEnabled = true;
  return p;
}

TEST(DesktopPrefs, TextsReadWithPerKeyDefaults) {
  struct Case {
    std::string text;
    bool ok;
    DesktopPrefs want{};
  };
  const DesktopPrefs base = missing_key_defaults();
  // Each change is applied to a fresh copy of the base, so a case states only what differs from
  // the missing-key defaults.
  auto with = [&](auto change) {
    DesktopPrefs p = base;
    change(p);
    return p;
  };
  // Arrays are matched by position. Twelve values stop before the sync key, so sync reads as true;
  // a thirteenth value of false gives exactly the default record; a fourteenth value or a trailing
  // comma is refused. For the 32-bit retention 4294967295 is the largest value accepted and
  // 4294967296 is refused. A key in the wrong case counts as unknown and is passed over, so sync
  // stays on there, but a repeated key is an error.
  const Case cases[] = {
      {"{}", true, base},
      {"[]", true, base},
      {" \r\n{ }\n\t ", true, base},
      {R"({"autoBackupRetention":null})", true,
       with([](DesktopPrefs& p) { p.autoBackupRetention.reset(); })},
      {R"({"autoBackupRetention":4294967295})", true,
       with([](DesktopPrefs& p) { p.autoBackupRetention = 4294967295u; })},
      {R"({"lastAutoBackupAt":-5,"autoBackupFolder":"D:\\b","lastAutoBackupError":null})", true,
       with([](DesktopPrefs& p) {
         p.lastAutoBackupAt = -5;
         p.autoBackupFolder = "D:\\b";
       })},
      {R"({"autoBackupIntervalHours":0})", true,
       with([](DesktopPrefs& p) { p.autoBackupIntervalHours = 0; })},
      {R"({"SyncServerEnabled":false})", true, base},
      {"[true]", true, with([](DesktopPrefs& p) { p.startMinimized = true; })},
      {"[true,true,false]", true, with([](DesktopPrefs& p) {
         // Three values fill the first three keys; the other ten take their defaults, sync again
         // as true.
         p.startMinimized = p.closeToTray = true;
         p.askCloseToTray = false;
       })},
      {R"([false,false,true,false,true,true,false,24,null,null,null,null])", true,
       with([](DesktopPrefs& p) { p.autoBackupRetention.reset(); })},
      {R"([false,false,true,false,true,true,false,24,null,10,null,null,false])", true,
       DesktopPrefs{}},
      {R"([false,false,true,false,true,true,false,24,null,10,null,null,false,1])", false},
      {R"([false,false,true,false,true,true,false,24,null,10,null,null,false,])", false},
      {R"({"autoBackupRetention":4294967296})", false},
      {R"({"autoBackupIntervalHours":null})", false},
      {R"({"syncServerEnabled":null})", false},
      {R"({"startMinimized":"true"})", false},
      {R"({"autoBackupIntervalHours":-1})", false},
      {R"({"autoBackupIntervalHours":2.5})", false},
      {R"({"startMinimized":true,"startMinimized":true})", false},
      {R"({} {})", false},
      {"", false},
      {"null", false},
  };
  for (const Case& c : cases) {
    auto p = desktop_prefs_from_json_str(c.text);
    // A mismatch must stop the test here, because the next check dereferences the result.
    ASSERT_EQ(p.has_value(), c.ok) << c.text << (p ? "" : ": " + p.error().render());
    if (c.ok) {
      EXPECT_EQ(*p, c.want) << c.text;
    }
    if (c.ok) {
      // The interface's parsed argument reads the same.
      auto from_value = desktop_prefs_from_json_value(*json::parse_json(c.text));
      ASSERT_TRUE(from_value) << c.text;
      EXPECT_EQ(*from_value, c.want) << c.text;
    }
  }
  // The null is valid JSON, so parsing succeeds and the refusal comes from the record reader.
  EXPECT_FALSE(desktop_prefs_from_json_value(*json::parse_json(R"({"syncServerEnabled":null})")));
  EXPECT_EQ(desktop_prefs_from_json_str("7").error().render(),
            "invalid type: integer `7`, expected struct DesktopPrefs at line 1 column 1");
}

TEST(DesktopPrefs, FileIsPrettyAndReadBack) {
  TempDir dir;
  DesktopPrefs p;
  p.closeToTray = true;
  p.autoBackupFolder = "/backups";
  // An empty retention must be written as null. Were the key left out, reading back would give 10
  // and the last comparison would fail.
  p.autoBackupRetention.reset();
  p.lastAutoBackupAt = 1700000000000;
  p.syncServerEnabled = true;
  ASSERT_TRUE(save_desktop_prefs(dir.path(), p));
  EXPECT_EQ(read_text(dir / "desktop_prefs.json"),
            "{\n"
            "  \"startMinimized\": false,\n"
            "  \"closeToTray\": true,\n"
            "  \"askCloseToTray\": true,\n"
            "  \"launchOnStartup\": false,\n"
            "  \"askBeforeDeleting\": true,\n"
            "  \"autoCheckUpdates\": true,\n"
            "  \"autoBackupEnabled\": false,\n"
            "  \"autoBackupIntervalHours\": 24,\n"
            "  \"autoBackupFolder\": \"/backups\",\n"
            "  \"autoBackupRetention\": null,\n"
            "  \"lastAutoBackupAt\": 1700000000000,\n"
            "  \"lastAutoBackupError\": null,\n"
            "  \"syncServerEnabled\": true\n"
            "}");
  EXPECT_EQ(load_desktop_prefs(dir.path()), p);
}

TEST(DesktopPrefs, WithoutAReadableFileSyncStaysOff) {
  // In turn: empty, cut off, null for a key that takes none, a byte order mark before a valid
  // object, and a string with invalid UTF-8 (C3 needs a continuation byte, which 28 is not).
  const std::string texts[] = {"", "{", R"({"syncServerEnabled":null})", "\xEF\xBB\xBF{}",
                               "{\"autoBackupFolder\":\"\xC3\x28\"}"};
  for (const std::string& text : texts) {
    TempDir dir;
    write_text(dir / "desktop_prefs.json", text);
    EXPECT_EQ(load_desktop_prefs(dir.path()), DesktopPrefs{}) << text;
    // The load must leave the broken text on disk byte for byte.
    EXPECT_EQ(read_text(dir / "desktop_prefs.json"), text);
  }
  TempDir dir;
  EXPECT_EQ(load_desktop_prefs(dir.path()), DesktopPrefs{});
  EXPECT_FALSE(DesktopPrefs{}.syncServerEnabled);
  // The same directory now holds a readable file without keys, which is enough to turn sync on.
  write_text(dir / "desktop_prefs.json", "{}");
  EXPECT_TRUE(load_desktop_prefs(dir.path()).syncServerEnabled);
}

}  // namespace
}  // namespace vyr_core
