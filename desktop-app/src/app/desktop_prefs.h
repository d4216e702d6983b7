#pragma once
// The desktop's own preferences, desktop_prefs.json in the data directory's root:
//   {
//     "startMinimized": false,
//     "closeToTray": false,
//     "askCloseToTray": true,
//     "launchOnStartup": false,
//     "askBeforeDeleting": true,
//     "autoCheckUpdates": true,
//     "autoBackupEnabled": false,
//     "autoBackupIntervalHours": 24,
//     "autoBackupFolder": null,
//     "autoBackupRetention": 10,
//     "lastAutoBackupAt": null,
//     "lastAutoBackupError": null,
//     "syncServerEnabled": false
//   }
// Every key may be missing and then takes the reader's default: the values above, except
// that a missing `syncServerEnabled` reads as true (a readable file without it turns sync
// on, while no readable file leaves it off). Null is accepted by the four optional keys
// only; `autoBackupRetention` null means "keep all", unlike a missing key (10). The array
// form holds 0 to 13 values in key order, missing trailing ones taking their defaults.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"
#include "json/record.h"
#include "json/value.h"

namespace vyr_core {

inline constexpr std::uint64_t kDefaultAutoBackupIntervalHours = 24;
inline constexpr std::uint32_t kDefaultAutoBackupRetention = 10;

// A value-initialised record is the default without a readable file.
struct DesktopPrefs {
  bool startMinimized = false;
  bool closeToTray = false;
  bool askCloseToTray = true;
  bool launchOnStartup = false;
  bool askBeforeDeleting = true;
  bool autoCheckUpdates = true;
  bool autoBackupEnabled = false;
  std::uint64_t autoBackupIntervalHours = kDefaultAutoBackupIntervalHours;
  std::optional<std::string> autoBackupFolder;
  std::optional<std::uint32_t> autoBackupRetention = kDefaultAutoBackupRetention;
  std::optional<std::int64_t> lastAutoBackupAt;
  std::optional<std::string> lastAutoBackupError;
  bool syncServerEnabled = false;

  friend bool operator==(const DesktopPrefs&, const DesktopPrefs&) = default;
};

constexpr auto json_record(json::Tag<DesktopPrefs>) {
  using P = DesktopPrefs;
  return json::record<P>(
      "DesktopPrefs", json::defaulted("startMinimized", &P::startMinimized, false),
      json::defaulted("closeToTray", &P::closeToTray, false),
      json::defaulted("askCloseToTray", &P::askCloseToTray, true),
      json::defaulted("launchOnStartup", &P::launchOnStartup, false),
      json::defaulted("askBeforeDeleting", &P::askBeforeDeleting, true),
      json::defaulted("autoCheckUpdates", &P::autoCheckUpdates, true),
      json::defaulted("autoBackupEnabled", &P::autoBackupEnabled, false),
      json::defaulted("autoBackupIntervalHours", &P::autoBackupIntervalHours,
                      kDefaultAutoBackupIntervalHours),
      json::optional("autoBackupFolder", &P::autoBackupFolder, std::nullopt),
      json::optional("autoBackupRetention", &P::autoBackupRetention, kDefaultAutoBackupRetention),
      json::optional("lastAutoBackupAt", &P::lastAutoBackupAt, std::nullopt),
      json::optional("lastAutoBackupError", &P::lastAutoBackupError, std::nullopt),
      json::defaulted("syncServerEnabled", &P::syncServerEnabled, true));
}

// The name of the file in the data directory's root.
inline constexpr std::string_view kDesktopPrefsFileName = "desktop_prefs.json";

// The file's text, or the interface's parsed `prefs` argument, as a record. Errors from
// text end with " at line L column C".
Result<DesktopPrefs> desktop_prefs_from_json_str(std::string_view text);
Result<DesktopPrefs> desktop_prefs_from_json_value(const json::Value& value);

// The preferences stored in `root`; the default record when the file is absent,
// unreadable or not a valid record (silently; the file is not touched). Never fails.
DesktopPrefs load_desktop_prefs(const std::filesystem::path& root);
// Replaces the file in `root` with the record; the bare I/O error.
Result<> save_desktop_prefs(const std::filesystem::path& root, const DesktopPrefs& prefs);

}  // namespace vyr_core
