/*
 * Moves the app settings between memory, their file and JSON text, leaving the format to the
 * shared JSON code. Loading falls back to defaults when there is no usable document, but passes a
 * read error on, so a caller must handle both.
 */
#include "profile/settings.h"

#include "profile/data_dir.h"
#include "profile/identity.h"

namespace vyr_core {

AppSettings default_app_settings() {
  AppSettings settings;
  // Asked for at run time; the other members keep the values AppSettings starts with.
  settings.deviceName = default_device_name();
  return settings;
}

Result<AppSettings> load_app_settings(const std::filesystem::path& path) {
  // The next save writes the defaults over the file: the user's port and name must
  // survive it in the kept copy.
  auto file =
      load_kept_json_file<AppSettings>(path, kSettingsLogTarget, "using the default settings");
  if (!file) return std::unexpected(std::move(file.error()));
  // The outer result held no error, but no settings came with it.
  if (!*file) return default_app_settings();
  return std::move(**file);
}

Result<> save_app_settings(const std::filesystem::path& path, const AppSettings& settings) {
  return write_json_data_file(path, settings);
}

std::string app_settings_write_json(const AppSettings& settings) {
  std::string out;
  json::write(settings, out);
  return out;
}

Result<AppSettings> app_settings_from_json_str(std::string_view text) {
  return json::from_text<AppSettings>(text);
}

Result<AppSettings> app_settings_from_json_value(const json::Value& value) {
  return json::from_value<AppSettings>(value);
}

// The inverse of sync_transport_mode_from_name, which can fail because a text may match no mode.
std::string_view sync_transport_mode_name(SyncTransportMode mode) { return json::enum_name(mode); }

Result<SyncTransportMode> sync_transport_mode_from_name(std::string_view name) {
  return json::enum_from_name<SyncTransportMode>(name);
}

}  // namespace vyr_core
