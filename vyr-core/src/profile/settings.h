#pragma once
// The application settings, settings.json, changed by the user in the desktop's interface:
//   {
//     "port": 8765,
//     "deviceName": "laptop",
//     "theme": "system",
//     "discoverable": false,
//     "accent": "purple",
//     "transcriptionEnabled": false,
//     "syncTransportMode": "localOnly",
//     "automaticFileDownloadLimitBytes": 104857600
//   }
// `port` and `deviceName` are required; every other key takes the default shown when
// missing. No key accepts null. A file that is absent, empty or not a valid record gives
// the whole default record (its host-name device name included); one that is not valid is
// kept as "settings.json.unreadable-<ms>" first, with a warning (data_dir.h).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "errors.h"
#include "json/record.h"
#include "json/value.h"

namespace vyr_core {

enum class SyncTransportMode : std::uint8_t { localOnly, pearOnly, localPreferred, pearPreferred };

constexpr auto json_enum(json::Tag<SyncTransportMode>) {
  return json::enumeration<SyncTransportMode>("localOnly", "pearOnly", "localPreferred",
                                              "pearPreferred");
}

constexpr std::string_view default_app_theme() { return "system"; }
constexpr std::string_view default_app_accent() { return "purple"; }
inline constexpr std::uint16_t kDefaultSyncPort = 8765;
inline constexpr std::uint64_t kDefaultAutomaticFileDownloadLimitBytes = 100 * 1024 * 1024;

struct AppSettings {
  std::uint16_t port = kDefaultSyncPort;
  std::string deviceName;  // default_app_settings() fills in the host name
  std::string theme{default_app_theme()};
  bool discoverable = false;
  std::string accent{default_app_accent()};
  bool transcriptionEnabled = false;
  SyncTransportMode syncTransportMode = SyncTransportMode::localOnly;
  std::uint64_t automaticFileDownloadLimitBytes = kDefaultAutomaticFileDownloadLimitBytes;

  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

constexpr auto json_record(json::Tag<AppSettings>) {
  using S = AppSettings;
  return json::record<S>(
      "AppSettings", json::required("port", &S::port), json::required("deviceName", &S::deviceName),
      json::defaulted("theme", &S::theme, default_app_theme()),
      json::defaulted("discoverable", &S::discoverable),
      json::defaulted("accent", &S::accent, default_app_accent()),
      json::defaulted("transcriptionEnabled", &S::transcriptionEnabled),
      json::defaulted("syncTransportMode", &S::syncTransportMode),
      json::defaulted("automaticFileDownloadLimitBytes", &S::automaticFileDownloadLimitBytes,
                      kDefaultAutomaticFileDownloadLimitBytes));
}

// The default record; asks the system for the host name (default_device_name).
AppSettings default_app_settings();

// Where a settings file set aside is warned about.
inline constexpr std::string_view kSettingsLogTarget = "vyr_core::settings";

// The settings in `path`: the defaults when the file is absent, empty or not a valid
// record (a copy of its bytes kept beside it, once, with a warning). Fails only when the
// file exists but cannot be read (the bare I/O error; the file is moved aside, with a
// warning), which callers at start-up also turn into the defaults.
Result<AppSettings> load_app_settings(const std::filesystem::path& path);
// Replaces the file with the record; the bare I/O error.
Result<> save_app_settings(const std::filesystem::path& path, const AppSettings& settings);

// The compact form handed to the interface, keys in the same order.
std::string app_settings_write_json(const AppSettings& settings);
// The readers of the file's text (errors end with " at line L column C") and of the
// interface's parsed `settings` argument. Same rules: required keys, defaults, types.
Result<AppSettings> app_settings_from_json_str(std::string_view text);
Result<AppSettings> app_settings_from_json_value(const json::Value& value);

// A mode's name ("localOnly", ...), and the mode a name gives (exact and case-sensitive;
// otherwise the unknown-variant error listing the four names).
std::string_view sync_transport_mode_name(SyncTransportMode mode);
Result<SyncTransportMode> sync_transport_mode_from_name(std::string_view name);

}  // namespace vyr_core
